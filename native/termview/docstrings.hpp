// The explainer's method table with its docstrings, as users see them.
#pragma once

#include <pybind11/pybind11.h>

#include "py/pyfunc.hpp"
#include "termview/explainer.hpp"

namespace velmora {
namespace termview {

using pyfunc::as_cfunction;
using pyfunc::kFastKw;

// Docstrings of the explainer's methods, as users see them.
#define VELMORA_PARAMS_X                          \
    "        Parameters\n"                        \
    "        ----------\n"                        \
    "        X : np.ndarray of shape (n_samples, n_features)\n" \
    "            Data features.\n"
// Differs from VELMORA_PARAMS_X in the documented name alone: macro names are case-sensitive, so
// each method can show the spelling its signature uses, x here and X in the two update methods.
// The literals join their neighbours at compile time, so the text must stay a plain string ending
// in a newline. The two local explain methods rely on that: their y entry follows straight after
// and lands in the same Parameters section. Both macros are undefined below the table, which keeps
// them out of the files that include this header.
#define VELMORA_PARAMS_x                          \
    "        Parameters\n"                        \
    "        ----------\n"                        \
    "        x : np.ndarray of shape (n_samples, n_features)\n" \
    "            Data features.\n"

// CPython keeps pointers into this table, so it must outlive the class, which static storage gives
// it. In each docstring the part before the "--" line becomes the text signature that inspect
// reads, and the rest is the visible help, so that separator must stay exact. The kFastKw flag has
// to agree with the four-argument form of the functions. Defaults shown here are text only:
// get_global_effects_impl fills in 100 and 20 itself, so a changed default needs both edits. The
// all-null entry ends the table and must stay last.
inline PyMethodDef g_methods[] = {
    {"__init__", as_cfunction(init_impl), kFastKw, "__init__($self, estimator)\n--\n\n"},
    {"fit", as_cfunction(fit_impl), kFastKw,
     "fit($self, x)\n--\n\n"
     "\n"
     "        Extract the fitted effects and calcualte the importance based on Shapley value.\n"
     "        "},
    {"update_feature_importance", as_cfunction(update_feature_importance_impl), kFastKw,
     "update_feature_importance($self, X)\n--\n\n"
     "\n"
     "        Update the feature importance using custom data.\n"
     "\n" VELMORA_PARAMS_X "        "},
    {"update_effect_importance", as_cfunction(update_effect_importance_impl), kFastKw,
     "update_effect_importance($self, X)\n--\n\n"
     "\n"
     "        Update the effect importance using custom data.\n"
     "\n" VELMORA_PARAMS_X "        "},
    {"get_main_effect_raw_output", as_cfunction(get_main_effect_raw_output_impl), kFastKw,
     "get_main_effect_raw_output($self, x)\n--\n\n"
     "\n"
     "        Returns numpy array of main effects' raw prediction.\n"
     "\n" VELMORA_PARAMS_x
     "\n"
     "        Returns\n"
     "        -------\n"
     "        pred : np.ndarray of shape (n_samples, n_features)\n"
     "            numpy array of main effects' raw prediction.\n"
     "        "},
    {"get_interaction_raw_output", as_cfunction(get_interaction_raw_output_impl), kFastKw,
     "get_interaction_raw_output($self, x)\n--\n\n"
     "\n"
     "        Returns numpy array of interactions' raw prediction.\n"
     "\n" VELMORA_PARAMS_x
     "\n"
     "        Returns\n"
     "        -------\n"
     "        pred : np.ndarray of shape (n_samples, n_interactions)\n"
     "            numpy array of interactions' raw prediction.\n"
     "        "},
    {"local_effect_explain", as_cfunction(local_effect_explain_impl), kFastKw,
     "local_effect_explain($self, x, y=None)\n--\n\n"
     "\n"
     "        Extract the main effects and interactions values of a given sample.\n"
     "\n" VELMORA_PARAMS_x
     "        y : np.ndarray of shape (n_samples, )\n"
     "            Target response.\n"
     "        "},
    {"local_feature_explain", as_cfunction(local_feature_explain_impl), kFastKw,
     "local_feature_explain($self, x, y=None, feature_names=None, centered=None)\n--\n\n"
     "\n"
     "        Extract the main effects and interactions values of a given sample.\n"
     "\n" VELMORA_PARAMS_x
     "        y : np.ndarray of shape (n_samples, )\n"
     "            Target response.\n"
     "        "},
    {"get_global_effects", as_cfunction(get_global_effects_impl), kFastKw,
     "get_global_effects($self, main_grid_size=100, interact_grid_size=20)\n--\n\n"
     "\n"
     "        Extract the fitted main effects and interactions.\n"
     "\n"
     "        Parameters\n"
     "        ----------\n"
     "        main_grid_size : int\n"
     "            The grid size of main effects, by default 100.\n"
     "        interact_grid_size : int\n"
     "            The grid size of interactions, by default 20.\n"
     "        "},
    {nullptr, nullptr, 0, nullptr}};

#undef VELMORA_PARAMS_X
#undef VELMORA_PARAMS_x

}  // namespace termview
}  // namespace velmora
