/*
 * Builds the module's Python exception classes and turns the client library's failures into raised
 * Python exceptions. AddExceptions stores the classes in the shared ModuleTypes record that
 * Types() returns, and Raise and RaiseBadImage read them back from there, so it has to run before
 * either of them. Those two build the exception object, attach its attributes, set it as Python's
 * current error and then throw it through C++. Refused requests and exceeded limits skip the
 * stored classes and become a plain ValueError.
 */
#include "exceptions.h"

#include "records.h"

namespace deze::python {

using client::Failure;
using client::FailureKind;

namespace {

py::object NewException(py::module_& m, const char* name, py::handle bases, const char* doc) {
  const std::string qualified = std::string("deze.") + name;
  PyObject* cls = PyErr_NewExceptionWithDoc(qualified.c_str(), doc, bases.ptr(), nullptr);
  if (!cls) throw py::error_already_set();
  // PyErr_NewExceptionWithDoc returns a new reference, so the object takes it over without another
  // increment; borrowing here would leak the class.
  py::object o = py::reinterpret_steal<py::object>(cls);
  m.attr(name) = o;
  return o;
}

// The short word a LinkError carries as `reason`.
const char* LinkReason(const Failure& f) {
  switch (f.link) {
    case LinkError::NotFound:
      return "missing";
    case LinkError::InUse:
      return "in use";
    case LinkError::PermissionDenied:
      return "not permitted";
    case LinkError::Gone:
      return "vanished";
    case LinkError::Closed:
      return "closed";
    case LinkError::BadSettings:
      return "bad settings";
    case LinkError::None:
      return "busy";
    // Link errors without a word of their own end up here, so a new enumerator reads as "io" until
    // it gets a case.
    default:
      return "io";
  }
}

}  // namespace

void AddExceptions(py::module_& m) {
  ModuleTypes& t = Types();
  // Comes first because the classes below name it as their base.
  t.dezeError = NewException(m, "DezeError", PyExc_Exception,
                             "Base of every error the unit or its link reports.\n\n"
                             "Attribute port: the port it is about (None for files).");
  t.linkError =
      NewException(m, "LinkError", t.dezeError,
                   "The port is missing, in use, not permitted, vanished or closed.\n\n"
                   "Attributes: port; reason, one of 'missing', 'in use', 'not permitted',\n"
                   "'vanished', 'closed', 'bad settings', 'busy', 'io'. str(error) has the\n"
                   "operating system's own text.");
  // Two bases, so both `except DezeError` and `except TimeoutError` catch it.
  t.timeout =
      NewException(m, "Timeout", py::make_tuple(t.dezeError, py::handle(PyExc_TimeoutError)),
                   "No answer, or no sweep report, in time. Also a TimeoutError.");
  t.unitStatusError =
      NewException(m, "UnitStatusError", t.dezeError,
                   "The unit answered with an error status.\n\n"
                   "Attributes: status (the status word), message (the unit's text for it).");
  t.checksumError =
      NewException(m, "ChecksumError", t.dezeError, "An answer with a bad checksum, or cut short.");
  t.firmwareFileError =
      NewException(m, "FirmwareFileError", t.dezeError,
                   "A firmware file that cannot be read or is not a valid image.\n\n"
                   "Attributes: path, reason.");
}

void Raise(const Failure& f, const std::string& port) {
  const ModuleTypes& t = Types();
  py::object cls;
  switch (f.kind) {
    case FailureKind::Link:
      cls = t.linkError;
      break;
    case FailureKind::NoAnswer:
      cls = t.timeout;
      break;
    case FailureKind::UnitError:
      cls = t.unitStatusError;
      break;
    case FailureKind::Framing:
      cls = t.checksumError;
      break;
    case FailureKind::BadFirmware:
      cls = t.firmwareFileError;
      break;
    case FailureKind::Usage:
      // Leaves at once: the message gets no port prefix and the exception no port attribute.
      throw py::value_error(f.reason);
    case FailureKind::Interrupted:
      cls = py::reinterpret_borrow<py::object>(PyExc_KeyboardInterrupt);
      break;
    case FailureKind::None:
      cls = t.dezeError;
      break;
  }
  // With port "COM3" and reason "no reply" the text is "COM3: no reply"; with an empty port it is
  // the reason alone.
  py::object e = cls(Text(port.empty() ? f.reason : port + ": " + f.reason));
  // KeyboardInterrupt is Python's own class and stays free of this module's attributes.
  if (f.kind != FailureKind::Interrupted) {
    e.attr("port") = port.empty() ? py::none() : py::object(py::str(port));
    if (f.kind == FailureKind::Link) e.attr("reason") = LinkReason(f);
    if (f.kind == FailureKind::UnitError) {
      e.attr("status") = f.status;
      e.attr("message") = Text(f.statusText);
    }
  }
  PyErr_SetObject(cls.ptr(), e.ptr());
  // error_already_set picks up the error that is current when it is constructed, so
  // PyErr_SetObject must come before it.
  throw py::error_already_set();
}

void RaiseRefusal(const client::Refusal& r) { throw py::value_error(r.Say("")); }

// Returns normally when there is no refusal, unlike the raising functions around it.
void RequireWithinLimits(const std::optional<ScanRefusal>& refused) {
  if (refused) throw py::value_error(ScanRefusalText(*refused));
}

void RaiseBadImage(const std::string& path, ImageVerdict v, const std::string& why) {
  const ModuleTypes& t = Types();
  py::object e = t.firmwareFileError(path + ": " + client::ImageProblem(v, why));
  e.attr("path") = path;
  e.attr("reason") = VerdictReason(v);
  // No port is involved, but the attribute is still set so that handlers for DezeError can read
  // it.
  e.attr("port") = py::none();
  PyErr_SetObject(t.firmwareFileError.ptr(), e.ptr());
  throw py::error_already_set();
}

}  // namespace deze::python
