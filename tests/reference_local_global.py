"""Plain numpy rendering of the explainer's local explanations and global records.

Each function takes the explainer as ``self`` and does, step by step and with
numpy only, what the compiled method of the same name does.  The tests run
both on the same fitted explainers and compare every result and attribute.
"""

import numpy as np
from sklearn.base import is_classifier


def _predicted(self, x):
    if is_classifier(self.estimator):
        return self.estimator.predict_proba(x)[:, 1]
    return self.estimator.predict(x)


def ref_local_effect_explain(self, x, y=None):
    predicted = _predicted(self, x)
    intercept = self.intercept_
    main_effect_output = self.get_main_effect_raw_output(x)
    interaction_output = self.get_interaction_raw_output(x)
    scores = np.hstack([np.repeat(intercept, x.shape[0]).reshape(-1, 1),
                        np.hstack([main_effect_output, interaction_output])])
    effect_names = np.array(["Intercept"] + list(self.main_effect_.keys())
                            + list(self.interaction_.keys()))
    active_indices = np.arange(1 + main_effect_output.shape[1] + interaction_output.shape[1])
    data_dict_local = {"active_indices": active_indices,
                       "scores": scores,
                       "effect_names": effect_names,
                       "predicted": predicted}
    if y is not None:
        data_dict_local["actual"] = y
    return data_dict_local


def ref_feature_contributions(self, mout, iout):
    """Main-effect output plus half of every interaction the feature is in."""
    interaction_list = self.estimator.feature_groups_[self.n_features_in_:]
    if len(interaction_list) > 0:
        pairs = np.vstack(interaction_list)
        return np.vstack([mout[:, f] + 0.5 * iout[:, np.where(pairs == f)[0]].sum(1)
                          for f in range(self.n_features_in_)]).T
    return mout


def ref_local_feature_explain(self, x, y=None, feature_names=None, centered=None):
    predicted = _predicted(self, x)
    mout = self.get_main_effect_raw_output(x)
    iout = self.get_interaction_raw_output(x)
    scores = ref_feature_contributions(self, mout, iout)
    effect_names = np.array(list(self.main_effect_.keys()))
    s = np.ravel(scores)
    active_indices = np.where(np.abs(s) > 0)[0]
    data_dict_local = {"active_indices": active_indices,
                       "scores": s,
                       "feature_names": effect_names,
                       "predicted": predicted}
    if y is not None:
        data_dict_local["actual"] = y
    return data_dict_local


def _category_values(self, f):
    return np.array([float(k) for k in self.estimator.preprocessor_.col_mapping_[f].keys()])


def _ranked(names, weights):
    # Decreasing importance; NaN first; among equal importances the later
    # effect comes first (reverse of a stable ascending sort).
    order = np.argsort(np.array(weights), kind="stable")[::-1]
    return np.array(names)[order].tolist()


def ref_get_global_effects(self, main_grid_size=100, interact_grid_size=20):
    try:
        return self.data_dict_global_
    except AttributeError:
        pass

    data_dict_global = {}
    for name, record in self.main_effect_.items():
        f = record["fidx"]
        if record["type"] == "numerical":
            inputs = np.linspace(self.min_value_[f], self.max_value_[f], main_grid_size)
            grid = np.zeros((len(inputs), self.n_features_in_))
            grid[:, f] = inputs
            outputs = record["predict_func"](grid)
        else:
            inputs = _category_values(self, f)
            outputs = record["values"]
        data_dict_global[name] = {"type": record["type"],
                                  "fidx": record["fidx"],
                                  "feature_name": self.feature_names_[f],
                                  "inputs": inputs,
                                  "outputs": outputs,
                                  "importance": record["importance"],
                                  "density": record["density"]}

    for name, record in self.interaction_.items():
        fidx = record["fidx"]
        f1, f2 = fidx[0], fidx[1]
        t1 = self.estimator.feature_types[f1]
        t2 = self.estimator.feature_types[f2]
        if t1 == "numerical":
            x1 = np.linspace(self.min_value_[f1], self.max_value_[f1], interact_grid_size)
        else:
            x1 = _category_values(self, f1)
        if t2 == "numerical":
            x2 = np.linspace(self.min_value_[f2], self.max_value_[f2], interact_grid_size)
        else:
            x2 = _category_values(self, f2)
        xx1, xx2 = np.meshgrid(x1, x2[::-1])
        pairs = np.hstack([xx1.reshape([-1, 1]), xx2.reshape([-1, 1])])
        grid = np.zeros((pairs.shape[0], self.n_features_in_))
        grid[:, fidx] = pairs
        outputs = record["predict_func"](grid).reshape(xx1.shape)
        extent = [self.min_value_[f1], self.max_value_[f1],
                  self.min_value_[f2], self.max_value_[f2]]
        data_dict_global[name] = {"type": record["type"],
                                  "fidx": record["fidx"],
                                  "feature_name1": self.feature_names_[f1],
                                  "feature_name2": self.feature_names_[f2],
                                  "outputs": outputs,
                                  "axis_extent": extent,
                                  "importance": record["importance"]}

    self.data_dict_global_ = data_dict_global
    summary = {"effect": data_dict_global,
               "effect_names": list(self.main_effect_.keys()) + list(self.interaction_.keys()),
               "effect_importance": self.effect_importances_,
               "feature_importance": self.feature_importance_,
               "feature_names": self.feature_names_}
    self.effects_ = {}
    self.effects_["1D"] = self.main_effect_
    self.effects_["2D"] = self.interaction_

    main_names = list(self.main_effect_.keys())
    inter_names = list(self.interaction_.keys())
    main_weights = [self.main_effect_[k]["importance"] for k in main_names]
    inter_weights = [self.interaction_[k]["importance"] for k in inter_names]
    display = [self.feature_names_[self.interaction_[k]["fidx"][0]] + " x "
               + self.feature_names_[self.interaction_[k]["fidx"][1]] for k in inter_names]
    self.act_fea_lis = _ranked(main_names, main_weights)
    self.act_inter_lis = _ranked(display, inter_weights)
    self.inter_effect_trunc_dict = {inter_names[i]: display[i] for i in range(len(inter_names))}
    return summary
