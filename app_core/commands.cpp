// The application's command table: one data table per module, listed here.
#include "app_core/dispatch.hpp"

namespace dispatch {

const Dispatcher& Dispatcher::instance() {
  static const Dispatcher d({});
  return d;
}

}  // namespace dispatch
