// Built only by the contract-compile tests, never linked: without a define it uses the window
// contract as the shell does and must build; each QK_MISUSE_* define breaks one rule, and the
// test expects the compiler to refuse it with the diagnostic that names the fault.
#include "shell/ui_window.h"
#include "shell/window_callbacks.h"

namespace qk_ui::shell {

void use_the_contract(MainUi& main, SessionUi& session, QObject* window) {
#if defined(QK_MISUSE_WRONG_NAME)
  main.set(main_win::in_sesion, true);  // misspelt
#elif defined(QK_MISUSE_WRONG_TYPE)
  main.set(main_win::in_session, QStringLiteral("yes"));  // a string for a bool
#elif defined(QK_MISUSE_WRONG_WINDOW)
  session.set(main_win::banner_text, QString());  // a main-window property on the session window
#elif defined(QK_MISUSE_WRONG_CALLBACK)
  (void)bind_callback(window, main_win::connect, window, [](int) {});  // connect carries a string
#else
  main.set(main_win::in_session, true);
  main.set(main_win::pin_age, 1);
  main.set(main_win::banner_text, "text");
  session.set(session_win::in_session, main.get(main_win::in_session));
  (void)bind_callback(window, main_win::connect, window, [](const QString&) {});
#endif
  (void)main;
  (void)session;
  (void)window;
}

}  // namespace qk_ui::shell
