/*
 * Serves one unit as a Tango device. Requests arrive on Tango's threads and go to the driver; a
 * Problem it returns becomes a DevFailed in Check, and a value read is placed in a member that the
 * attribute points to. Changes run the other way: the driver calls Queue, m_events holds them
 * under m_eventMutex, and the publisher thread pushes them in batches while it holds the device's
 * monitor. init_device starts the publisher before the driver, and delete_device ends the driver
 * before the publisher, so a queued change has a consumer for as long as the driver lives.
 */
#include "deze77.h"

#include <cmath>
#include <cstdio>

#include "ops/sweep.h"

namespace deze::tango {

namespace {

constexpr long kDefaultBaud = 115200;
constexpr long kDefaultMonitorPeriodMs = 1000;

Tango::DevState TangoState(DeviceState s) {
  switch (s) {
    case DeviceState::Init:
      return Tango::INIT;
    case DeviceState::Off:
      return Tango::OFF;
    case DeviceState::On:
      return Tango::ON;
    case DeviceState::Moving:
      return Tango::MOVING;
    case DeviceState::Fault:
      return Tango::FAULT;
  }
  return Tango::UNKNOWN;
}

// The attributes whose changes the device pushes itself (no polling set-up needed).
const char* const kEventAttributes[] = {"State",         "Wavelength",      "Power",     "Output",
                                        "SweepProgress", "ScanWavelengths", "ScanPowers"};

// Lets go of a Tango monitor the calling thread holds, for as long as it lives: a thread
// that is joined here may be waiting for it.
class MonitorReleased {
 public:
  // One thread can take the monitor several times, so it has to be given back as often as it was
  // taken, and taken again as often at the end. If omniORB does not know the thread, or another
  // one holds the monitor, m_count stays 0 and nothing is released.
  explicit MonitorReleased(Tango::TangoMonitor& m) : m_monitor(m) {
    omni_thread* self = omni_thread::self();
    if (self == nullptr || m_monitor.get_locking_thread_id() != self->id()) return;
    m_count = m_monitor.get_locking_ctr();
    for (long i = 0; i < m_count; ++i) m_monitor.rel_monitor();
  }
  ~MonitorReleased() {
    for (long i = 0; i < m_count; ++i) m_monitor.get_monitor();
  }
  MonitorReleased(const MonitorReleased&) = delete;
  MonitorReleased& operator=(const MonitorReleased&) = delete;

 private:
  Tango::TangoMonitor& m_monitor;
  long m_count = 0;
};

}  // namespace

Deze77::Deze77(Tango::DeviceClass* cl, const char* name) : TANGO_BASE_CLASS(cl, name) {
  init_device();
}

Deze77::~Deze77() { delete_device(); }

// m_publisher must not be running on entry, since assigning to a joinable std::thread ends the
// program. A second call therefore needs delete_device first, which is the order Tango's built-in
// Init command follows.
void Deze77::init_device() {
  set_state(Tango::INIT);
  std::string port;
  long baud = kDefaultBaud;
  long periodMs = kDefaultMonitorPeriodMs;
  std::string propertyProblem;
  try {
    Tango::DbData data;
    data.push_back(Tango::DbDatum("Port"));
    data.push_back(Tango::DbDatum("Baud"));
    data.push_back(Tango::DbDatum("MonitorPeriodMs"));
    // Without a database the three entries stay empty and the defaults above hold. The indexes
    // below follow the order of the push_back calls.
    if (Tango::Util::_UseDb) get_db_device()->get_property(data);
    if (!data[0].is_empty()) data[0] >> port;
    if (!data[1].is_empty()) data[1] >> baud;
    if (!data[2].is_empty()) data[2] >> periodMs;
  } catch (const Tango::DevFailed& e) {
    propertyProblem =
        "the device's properties cannot be read: " + std::string(e.errors[0].desc.in());
  }
  // A negative period is replaced; zero goes to the driver as it is.
  if (periodMs < 0) periodMs = kDefaultMonitorPeriodMs;
  // The last argument, false, tells Tango not to compare a pushed value with the attribute's
  // change limits, so whether a change deserves an event has to be settled before the push.
  for (const char* name : kEventAttributes) set_change_event(name, true, false);

  // An earlier StopPublisher leaves the flag true, and a new publisher would return at once if it
  // were not cleared before the thread starts.
  m_publisherStop = false;
  m_publisher = std::thread([this] { Publish(); });
  m_driver = std::make_unique<UnitDriver>(
      propertyProblem.empty() ? port : std::string(), static_cast<int>(baud),
      std::chrono::milliseconds(periodMs), [this](const Change& c) { Queue(c); });
  m_driver->Start();
  set_state(TangoState(m_driver->State()));
}

void Deze77::delete_device() {
  // The driver's threads never wait for Tango: they end first, then the publisher.
  m_driver.reset();
  StopPublisher();
}

void Deze77::StopPublisher() {
  if (!m_publisher.joinable()) return;
  {
    // The flag changes under the mutex so that the publisher cannot test it, find it false and
    // then miss the notification before it sleeps.
    std::lock_guard<std::mutex> lock(m_eventMutex);
    m_publisherStop = true;
  }
  m_eventCv.notify_all();
  // Tango's Init command gets here holding the device's monitor, while the publisher may be
  // blocked in get_monitor with a batch in hand. Joining without letting go would leave each
  // waiting for the other.
  MonitorReleased released(get_dev_monitor());
  m_publisher.join();
  // No lock is needed: the publisher has ended and delete_device has already destroyed the driver.
  // Changes still waiting are dropped.
  m_events.clear();
}

UnitDriver& Deze77::Driver() {
  if (!m_driver)
    Tango::Except::throw_exception("DEZE_LinkError", "the device is not initialised",
                                   "Deze77::Driver");
  return *m_driver;
}

Tango::DevState Deze77::dev_state() {
  set_state(m_driver ? TangoState(m_driver->State()) : Tango::FAULT);
  return get_state();
}

Tango::ConstDevString Deze77::dev_status() {
  // The text stays in m_status because Tango uses the returned pointer after this call ends.
  m_status = m_driver ? m_driver->StatusText() : "The device is not initialised.";
  return m_status.c_str();
}

bool Deze77::IsAllowed(Action a) {
  // Fault still admits some actions, Off among them; without a driver those pass here and then
  // fail in Driver() with DEZE_LinkError.
  return Allowed(a, m_driver ? m_driver->State() : DeviceState::Fault);
}

// An empty result means success. Otherwise this throws, and callers rely on it: a read hands its
// value over only after Check has returned, and a bad argument is refused by passing a Problem
// straight in.
void Deze77::Check(const UnitDriver::Result& r, const char* origin) {
  if (!r) return;
  Tango::Except::throw_exception(ReasonName(r->reason), r->text, std::string("Deze77::") + origin);
}

// --- Events --------------------------------------------------------------------------------

void Deze77::Queue(const Change& c) {
  {
    // Queue appends and returns without touching Tango's monitor, so a slow push does not hold up
    // the driver.
    std::lock_guard<std::mutex> lock(m_eventMutex);
    m_events.push_back(c);
  }
  m_eventCv.notify_one();
}

void Deze77::Publish() {
  // Tango's monitor tells its holders apart by their omniORB thread.
  omni_thread::ensure_self self;
  for (;;) {
    std::deque<Change> batch;
    {
      std::unique_lock<std::mutex> lock(m_eventMutex);
      m_eventCv.wait(lock, [this] { return m_publisherStop || !m_events.empty(); });
      if (m_publisherStop) return;
      // Taking the whole queue at once frees m_eventMutex before the pushes, so Queue need not
      // wait for them. A stop request wins over changes still queued.
      batch.swap(m_events);
    }
    // The device's monitor (the server keeps Tango's serialisation by device): a client's
    // read of the same attribute cannot run while its value is pushed.
    Tango::TangoMonitor& monitor = get_dev_monitor();
    try {
      monitor.get_monitor();
      // The inner try begins once the monitor is held: if get_monitor itself throws, there is
      // nothing to release. A push that throws ends the batch; the monitor is released and a
      // DevFailed goes on to the outer handler, which prints it.
      try {
        for (const Change& c : batch) PushLocked(c);
      } catch (...) {
        monitor.rel_monitor();
        throw;
      }
      monitor.rel_monitor();
    } catch (const Tango::DevFailed& e) {
      // The monitor stayed busy past Tango's time-out: these events are lost, not the server.
      std::fprintf(stderr, "deze-tango: %s: events not pushed: %s\n", get_name().c_str(),
                   e.errors[0].desc.in());
    }
  }
}

// The caller must hold the device's monitor. Numbers go through m_pushDouble and m_pushBool
// because Tango wants their address, and not through m_double and m_bool, which belong to the
// reads.
void Deze77::PushLocked(const Change& c) {
  switch (c.what) {
    case Change::What::State:
      // Without a value Tango pushes the device's state as set here (the pushing with a
      // DevState value leaks a copy in cppTango 9.3).
      set_state(TangoState(c.state));
      push_change_event("State");
      break;
    case Change::What::Wavelength:
      m_pushDouble = c.value;
      push_change_event("Wavelength", &m_pushDouble);
      break;
    case Change::What::Power:
      m_pushDouble = c.value;
      push_change_event("Power", &m_pushDouble);
      break;
    case Change::What::Output:
      m_pushBool = c.on;
      push_change_event("Output", &m_pushBool);
      break;
    case Change::What::SweepProgress:
      m_pushDouble = c.value;
      push_change_event("SweepProgress", &m_pushDouble);
      break;
    case Change::What::Scan: {
      // The push reads the data during the call only.
      std::vector<Tango::DevDouble> wl(c.scan->wavelengthsNm), pw(c.scan->powersDbm);
      push_change_event("ScanWavelengths", wl.data(), static_cast<long>(wl.size()));
      push_change_event("ScanPowers", pw.data(), static_cast<long>(pw.size()));
      break;
    }
    case Change::What::Range:
      break;  // WavelengthMin and WavelengthMax are read when asked for
  }
}

// --- Attributes ----------------------------------------------------------------------------

void Deze77::ReadDouble(Tango::Attribute& a, double v) {
  m_double = v;
  a.set_value(&m_double);
}

void Deze77::ReadString(Tango::Attribute& a, const std::string& v) {
  m_text = v;
  // Taken again after each assignment, which may move the text's buffer. Tango wants the address
  // of a char pointer, hence the second member.
  m_textPtr = const_cast<char*>(m_text.c_str());
  a.set_value(&m_textPtr);
}

void Deze77::ReadWavelength(Tango::Attribute& a) {
  double nm = 0.0;
  Check(Driver().ReadWavelength(&nm), "ReadWavelength");
  ReadDouble(a, nm);
}

void Deze77::WriteWavelength(Tango::WAttribute& a) {
  Tango::DevDouble nm = 0.0;
  a.get_write_value(nm);
  Check(Driver().SetWavelength(nm), "WriteWavelength");
}

void Deze77::ReadPower(Tango::Attribute& a) {
  double dbm = 0.0;
  Check(Driver().ReadPower(&dbm), "ReadPower");
  ReadDouble(a, dbm);
}

void Deze77::ReadOutput(Tango::Attribute& a) {
  bool on = false;
  Check(Driver().ReadOutput(&on), "ReadOutput");
  m_bool = on;
  a.set_value(&m_bool);
}

// The attribute's row checks writes against Action::Off, so false gets through in On, Moving and
// Fault alike. The stricter rule for true depends on the value and is tested here: in Moving, true
// raises API_AttrNotAllowed and the output is not switched.
void Deze77::WriteOutput(Tango::WAttribute& a) {
  Tango::DevBoolean on = false;
  a.get_write_value(on);
  // Switching off is allowed wherever Output may be written; on is not.
  if (on && !IsAllowed(Action::On))
    Tango::Except::throw_exception(
        Tango::API_AttrNotAllowed,
        "It is currently not allowed to write attribute Output to true. The device state is " +
            std::string(Tango::DevStateName[dev_state()]),
        "Deze77::WriteOutput");
  Check(Driver().SetOutput(on), "WriteOutput");
}

void Deze77::ReadTemperature(Tango::Attribute& a) {
  double c = 0.0;
  Check(Driver().ReadTemperature(&c), "ReadTemperature");
  ReadDouble(a, c);
}

// origin names the calling read, so that a failure reports the attribute asked for and not this
// helper.
UnitIdentity Deze77::Identity(const char* origin) {
  UnitIdentity id;
  Check(Driver().ReadIdentity(&id), origin);
  return id;
}

void Deze77::ReadPartNumber(Tango::Attribute& a) {
  ReadString(a, Identity("ReadPartNumber").partNumber);
}
void Deze77::ReadSerialNumber(Tango::Attribute& a) {
  ReadString(a, Identity("ReadSerialNumber").serialNumber);
}
void Deze77::ReadFirmwareVersion(Tango::Attribute& a) {
  ReadString(a, Identity("ReadFirmwareVersion").firmwareVersion);
}
void Deze77::ReadWavelengthMin(Tango::Attribute& a) {
  ReadDouble(a, Identity("ReadWavelengthMin").range.fromNm);
}
void Deze77::ReadWavelengthMax(Tango::Attribute& a) {
  ReadDouble(a, Identity("ReadWavelengthMax").range.toNm);
}

// The sweep writers share one pattern: copy the whole set-up, change one field, hand it back here.
// The copy and the store are separate calls, so they count on Tango's monitor to keep another
// write from coming between.
void Deze77::ChangeSweep(const SweepConfig& c, const char* origin) {
  Check(Driver().SetSweep(c), origin);
}

void Deze77::ReadSweepMode(Tango::Attribute& a) {
  m_enum = Driver().Sweep().stepped ? 1 : 0;
  a.set_value(&m_enum);
}
void Deze77::WriteSweepMode(Tango::WAttribute& a) {
  Tango::DevShort v = 0;
  a.get_write_value(v);
  // Without this test a 2 would pass for continuous, because only 1 is read as stepped below.
  if (v != 0 && v != 1)
    Check(Problem{Reason::BadValue, "SweepMode is CONTINUOUS (0) or STEPPED (1)"},
          "WriteSweepMode");
  SweepConfig c = Driver().Sweep();
  c.stepped = v == 1;
  ChangeSweep(c, "WriteSweepMode");
}

void Deze77::ReadSweepStart(Tango::Attribute& a) { ReadDouble(a, Driver().Sweep().startNm); }
void Deze77::WriteSweepStart(Tango::WAttribute& a) {
  Tango::DevDouble v = 0.0;
  a.get_write_value(v);
  SweepConfig c = Driver().Sweep();
  c.startNm = v;
  ChangeSweep(c, "WriteSweepStart");
}
void Deze77::ReadSweepStop(Tango::Attribute& a) { ReadDouble(a, Driver().Sweep().stopNm); }
void Deze77::WriteSweepStop(Tango::WAttribute& a) {
  Tango::DevDouble v = 0.0;
  a.get_write_value(v);
  SweepConfig c = Driver().Sweep();
  c.stopNm = v;
  ChangeSweep(c, "WriteSweepStop");
}
void Deze77::ReadSweepStep(Tango::Attribute& a) { ReadDouble(a, Driver().Sweep().stepNm); }
void Deze77::WriteSweepStep(Tango::WAttribute& a) {
  Tango::DevDouble v = 0.0;
  a.get_write_value(v);
  SweepConfig c = Driver().Sweep();
  c.stepNm = v;
  ChangeSweep(c, "WriteSweepStep");
}
void Deze77::ReadSweepDwell(Tango::Attribute& a) {
  m_long = static_cast<Tango::DevLong>(Driver().Sweep().dwellMs);
  a.set_value(&m_long);
}
void Deze77::WriteSweepDwell(Tango::WAttribute& a) {
  Tango::DevLong v = 0;
  a.get_write_value(v);
  SweepConfig c = Driver().Sweep();
  c.dwellMs = v;
  ChangeSweep(c, "WriteSweepDwell");
}
void Deze77::ReadSweepCycles(Tango::Attribute& a) {
  m_long = static_cast<Tango::DevLong>(Driver().Sweep().cycles);
  a.set_value(&m_long);
}
void Deze77::WriteSweepCycles(Tango::WAttribute& a) {
  Tango::DevLong v = 0;
  a.get_write_value(v);
  SweepConfig c = Driver().Sweep();
  c.cycles = v;
  ChangeSweep(c, "WriteSweepCycles");
}
void Deze77::ReadSweepSpeed(Tango::Attribute& a) {
  m_enum = static_cast<Tango::DevShort>(Driver().Sweep().speedIndex);
  a.set_value(&m_enum);
}
void Deze77::WriteSweepSpeed(Tango::WAttribute& a) {
  Tango::DevShort v = 0;
  a.get_write_value(v);
  // The value is an index into kSweepSpeedTable, not a speed: with n entries, 0 to n - 1 pass.
  if (v < 0 || v >= static_cast<Tango::DevShort>(kSweepSpeedTable.size()))
    Check(Problem{Reason::BadValue, "SweepSpeed is one of the unit's " +
                                        std::to_string(kSweepSpeedTable.size()) + " speeds"},
          "WriteSweepSpeed");
  SweepConfig c = Driver().Sweep();
  c.speedIndex = v;
  ChangeSweep(c, "WriteSweepSpeed");
}
void Deze77::ReadSweepProgress(Tango::Attribute& a) { ReadDouble(a, Driver().SweepPercent()); }

void Deze77::ReadScanWavelengths(Tango::Attribute& a) {
  m_spectrum = Driver().LastScan().wavelengthsNm;
  a.set_value(m_spectrum.data(), static_cast<long>(m_spectrum.size()));
}
void Deze77::ReadScanPowers(Tango::Attribute& a) {
  m_spectrum = Driver().LastScan().powersDbm;
  a.set_value(m_spectrum.data(), static_cast<long>(m_spectrum.size()));
}

// --- Commands ------------------------------------------------------------------------------

void Deze77::On(const CORBA::Any&) { Check(Driver().SetOutput(true), "On"); }
void Deze77::Off(const CORBA::Any&) { Check(Driver().SetOutput(false), "Off"); }
void Deze77::StartSweep(const CORBA::Any&) { Check(Driver().StartSweep(), "StartSweep"); }
void Deze77::StopSweep(const CORBA::Any&) { Check(Driver().StopSweep(), "StopSweep"); }
void Deze77::StepUp(const CORBA::Any& in) {
  Tango::DevLong pm = 0;
  // The extraction fails for an argument of another type; Check then throws, so pm is used only
  // when it was filled. The direction travels as the bool, not as the sign of pm.
  if (!(in >>= pm)) Check(Problem{Reason::BadValue, "StepUp takes a DevLong"}, "StepUp");
  Check(Driver().Step(true, pm), "StepUp");
}
void Deze77::StepDown(const CORBA::Any& in) {
  Tango::DevLong pm = 0;
  if (!(in >>= pm)) Check(Problem{Reason::BadValue, "StepDown takes a DevLong"}, "StepDown");
  Check(Driver().Step(false, pm), "StepDown");
}
void Deze77::ScanPowerReference(const CORBA::Any&) {
  Check(Driver().PowerReference(), "ScanPowerReference");
}
void Deze77::Scan(const CORBA::Any& in) {
  const Tango::DevVarDoubleArray* arr = nullptr;
  // The extracted pointer leads into memory that the Any still owns: it is copied from and must
  // not be deleted.
  if (!(in >>= arr) || arr == nullptr)
    Check(Problem{Reason::BadValue, "Scan takes a DevVarDoubleArray"}, "Scan");
  std::vector<double> args(arr->length());
  for (CORBA::ULong i = 0; i < arr->length(); ++i) args[i] = (*arr)[i];
  Check(Driver().Scan(args), "Scan");
}
void Deze77::Stop(const CORBA::Any&) { Check(Driver().Stop(), "Stop"); }

}  // namespace deze::tango
