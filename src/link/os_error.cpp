/*
 * Puts an error's kind, code and text together; the system's message joins the text only when the
 * code is nonzero.
 */
#include "link/device.h"

namespace deze {

OsError ComposeOsError(LinkError kind, int code, const std::string& what,
                       const std::string& systemMessage) {
  OsError e;
  e.kind = kind;
  e.code = code;
  e.text = what;
  if (code != 0) {
    e.text += ": ";
    e.text += systemMessage;
    if (kind == LinkError::InUse) e.text += " (in use by another program)";
  }
  return e;
}

}  // namespace deze
