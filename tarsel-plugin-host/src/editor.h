// The plug-in's editor window during a "serve" session: at most one, opened by "E" from the
// open instrument's edit controller, kept at the size its view asks for, closed by the user
// (reported by the main loop as "c"), by "O" and by the end of the session. Everything here
// runs on the serve main thread.
#pragma once

#include <chrono>
#include <memory>
#include <string>

namespace tarsel::host {

class Instrument;

// Where an editor is opened from: the instrument's edit controller (a reference of its own)
// and its name. Taken after every "O", so "E" never touches the instrument slot.
struct EditorSource;
struct EditorSourceDeleter {
    void operator()(EditorSource* source) const;
};
using EditorSourcePtr = std::unique_ptr<EditorSource, EditorSourceDeleter>;
EditorSourcePtr editor_source(Instrument& instrument);  // null without a controller

class Editor {
public:
    Editor();
    ~Editor();
    Editor(const Editor&) = delete;
    Editor& operator=(const Editor&) = delete;

    // Carries out "E": raises an open editor, else opens one from `source` (null: none).
    // Gives the "e" reply: {} or {"error":text}.
    std::string show(const EditorSource* source);
    // Closes the open editor, if any, without telling anyone.
    void close();
    bool is_open() const;
    // One pass of the main loop's window step: applies a size the view asked for,
    // dispatches the window system's events and the view's run-loop handlers and timers.
    // True when the user closed the window; the editor is then closed already.
    bool pump();
    // How long the main loop may wait for a request before the next pass, so the view's
    // timers and descriptors are served in time (at most 8 ms).
    std::chrono::milliseconds wait_limit() const;

private:
    struct Open;
    std::unique_ptr<Open> open_;
};

}  // namespace tarsel::host
