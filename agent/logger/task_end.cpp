/*
 * Turns a captured exception into text by rethrowing it, since an exception_ptr cannot be
 * inspected directly.
 */
#include "agent/logger/task_end.h"

namespace agent::logger {

std::string ExceptionText(std::exception_ptr error) {
  if (!error) return {};
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace agent::logger
