// The application's command table: one data table per module, listed here.
#include "app_core/app_commands.hpp"
#include "app_core/audio.hpp"
#include "app_core/diar.hpp"
#include "app_core/dispatch.hpp"
#include "app_core/docx.hpp"
#include "app_core/library.hpp"
#include "app_core/llm.hpp"
#include "app_core/models.hpp"
#include "app_core/session.hpp"

namespace dispatch {

const Dispatcher& Dispatcher::instance() {
  static const Dispatcher d({session::commands(), audio::commands(), library::commands(),
                             docx::commands(), models::commands(), diar::commands(),
                             llm::commands(), shell::commands()});
  return d;
}

}  // namespace dispatch
