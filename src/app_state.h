// AppState: the single application state handed to every backend command.
// Members are declared (and so released) in the order start-up gathers them;
// later subsystems add theirs here.
#pragma once

namespace velk {

struct AppState {
};

}  // namespace velk
