// The test instrument's editor view, for the host program's editor tests. Its behaviour
// comes from the environment variable TARSEL_TEST_VIEW of the process that loads the
// plug-in: unset, the controller makes no view; otherwise "<w>x<h>[ <word>...]" gives the
// size the view reports, and the words:
//   refuse         the view supports no platform type
//   fail-attach    attached fails
//   resize <w>x<h> on the first tick of a 10 ms run-loop timer (registered when attached)
//                  the view asks its frame for this size
#pragma once

#include "vst3/view.h"

namespace tarsel::test_instrument {

inline constexpr const char* kViewVariable = "TARSEL_TEST_VIEW";

// A new view with one reference owned by the caller, or null when the variable is unset.
vst3::IPlugView* make_test_view(vst3::FIDString name);

}  // namespace tarsel::test_instrument
