#ifndef QELTO_SHELL_SHELL_CONTEXT_H_
#define QELTO_SHELL_SHELL_CONTEXT_H_

#include <string>

#include <nlohmann/json.hpp>

namespace qelto {

// What the agent asks of the application shell that hosts the page: the
// window operations and the event channel to the page. Implemented by the
// desktop window and by the browser host. Every method may be called from any
// thread; implementations hand the work to their own thread and return
// without waiting for it.
class ShellContext {
 public:
  virtual ~ShellContext() = default;

  virtual void SetTitle(const std::string& title) = 0;
  virtual void Show() = 0;
  virtual void Hide() = 0;
  // Minimises (iconifies) the window: what closing does when nothing could
  // bring a hidden window back.
  virtual void Minimize() = 0;
  // Asks the shell to quit: it consults the before-close hook and, unless
  // that answers true, closes the window and runs the shutdown hook.
  virtual void Quit() = 0;
  // Sends the event `name` with one payload to the page. Events and call
  // answers reach the page in the order in which they were handed over.
  virtual void Emit(const std::string& name, const nlohmann::json& payload) = 0;
  // Hands `uri` to the desktop's default handler (a web browser for http).
  // Returns false when this shell cannot open addresses itself; the page of a
  // browser host opens them on its own.
  virtual bool OpenUri(const std::string& uri) {
    (void)uri;
    return false;
  }
};

}  // namespace qelto

#endif  // QELTO_SHELL_SHELL_CONTEXT_H_
