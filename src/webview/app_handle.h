#pragma once
// What the shell's own code needs of the application: the exit request, steps posted to the
// UI thread, the native window of a label and the application's tasks. The web-view layer's
// application implements it; unit tests use a small fake.
#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/http_client.h"
#include "webview/task_owner.h"

namespace belvanto::webview {

// A top-level window as the operating system sees it: what the focus listener needs to bring
// a window back to the user.
class NativeWindow {
 public:
  virtual ~NativeWindow() = default;
  virtual bool is_minimised() = 0;
  virtual void restore() = 0;
  virtual void bring_to_foreground() = 0;
};

class AppHandle {
 public:
  virtual ~AppHandle() = default;

  // Asks the event loop to end the application with this exit code. False when the request
  // cannot be delivered (the loop has ended already).
  virtual bool request_exit(int code) = 0;

  // Runs the step on the UI thread. False when the step cannot be handed over.
  virtual bool post_to_ui(std::function<void()> step) = 0;

  // The native window of the window labelled `label`, asked of the UI thread; blocks the
  // calling thread until the UI thread answers. Nothing when no such window exists or the UI
  // thread cannot answer. Never call it on the UI thread.
  virtual std::shared_ptr<NativeWindow> native_window(const std::string& label) = 0;

  // Runs the body on a thread owned by the application, which asks it to stop (through the
  // token) when the application is ending and joins it before run() returns. Nothing when the
  // application is ending already or no thread could be started.
  [[nodiscard]] std::shared_ptr<Task> spawn(std::string name, TaskBody body) {
    return tasks_.spawn(std::move(name), std::move(body));
  }
  // The application's bounded runners: one for page requests, one for commands. Apart, so that
  // commands that wait on the backend for minutes never hold up the pages' requests, nor
  // a page's many requests a command. Both stop with the application, like its tasks.
  TaskRunner& page_requests() { return page_requests_; }
  TaskRunner& commands() { return commands_; }
  // The page requests' exchanges with the backend: each waits for the backend and for its
  // body's room holding no thread. Ended with the application, before its runners.
  platform::HttpExchanges& backend_exchanges() { return backend_exchanges_; }
  // Work that waits on a user (a box, a save or open dialog) and the backend calls around it:
  // never on the UI thread, so that every window keeps painting and answering meanwhile; its
  // outcome goes back through post_to_ui. False when the application is ending already (the
  // body then never runs). A box shown by a body keeps the application's end waiting until the
  // user closes it.
  [[nodiscard]] bool run_off_ui(TaskBody body) { return dialogs_.post(std::move(body)); }

  // The application is ending: every task is asked to stop and no new one starts. Called by
  // the exit request and by whatever decides the end before it begins to tear things down.
  void request_task_stop() {
    tasks_.request_stop();
    page_requests_.request_stop();
    commands_.request_stop();
    dialogs_.request_stop();
  }
  bool ending() const { return tasks_.stop_requested(); }

 protected:
  // Asks every task to stop and joins it; the application's run calls it once the loop ended.
  void stop_and_join_tasks() {
    request_task_stop();
    backend_exchanges_.stop();
    tasks_.stop_and_join();
    page_requests_.stop_and_join();
    commands_.stop_and_join();
    dialogs_.stop_and_join();
  }

 private:
  // A page request's worker makes the request ready for the backend: it waits for an upload's
  // room in its budget, reads its chosen files, and hands the exchange to the exchange loop,
  // where it waits for the backend holding no worker. Workers are added while every one is
  // busy, up to a bound far above what the windows of one application have in flight (uploads
  // beyond their budget), so that such waits never take the worker another request needs; the
  // memory of the bodies is bounded by the budgets, not by the workers. A handful stay for
  // good, the others end after a while without work.
  static constexpr std::size_t kPageRequestWorkerBound = 64;
  static constexpr std::size_t kPageRequestWorkersKept = 8;
  static constexpr std::chrono::seconds kPageRequestWorkerIdle{10};
  static constexpr std::size_t kCommandWorkers = 4;
  // Each holds one question to the user; a few windows may ask at once.
  static constexpr std::size_t kDialogWorkers = 4;
  TaskOwner tasks_;
  platform::HttpExchanges backend_exchanges_;
  TaskRunner page_requests_{"page-request", kPageRequestWorkerBound, kPageRequestWorkersKept, kPageRequestWorkerIdle};
  TaskRunner commands_{"command", kCommandWorkers};
  TaskRunner dialogs_{"dialog", kDialogWorkers};
};

}  // namespace belvanto::webview
