// Deze77's attributes and commands as rows: name, type, unit, format, description, the
// state rule of each request and the device's member that serves it.
#include <string>
#include <vector>

#include "deze77.h"
#include "ops/scan_limits.h"
#include "ops/sweep.h"

namespace deze::tango {

namespace {

using Reader = void (Deze77::*)(Tango::Attribute&);
using Writer = void (Deze77::*)(Tango::WAttribute&);
using Handler = void (Deze77::*)(const CORBA::Any&);

// Spectra hold a scan's points: as many as a scan may have.
constexpr long kMaxSpectrum = static_cast<long>(kMaxScanPoints);

// One attribute. The members from write on have defaults, so a sweep setting's row can stop after
// its writer; a writer with another state rule must name it.
struct AttrRow {
  const char* name;
  long type;
  long maxX;  // 0: a scalar; else a spectrum of at most this many values
  const char* unit;
  const char* format;
  const char* description;
  Action read;
  Reader reader;
  Writer writer;  // null: read only
  Action write = Action::WriteSweepSetting;
  const char* absChange = nullptr;
  bool speeds = false;  // the enum labels are the sweep speeds
  bool modes = false;   // the enum labels are the sweep modes
};

// One class body for scalars and spectra: Base is Tango::Attr or Tango::SpectrumAttr, and Tango
// calls the same three hooks on both. The casts to Deze77 hold because Deze77Class creates these
// attributes and its device_factory makes no other kind of device.
template <class Base>
class RowAttr : public Base {
 public:
  template <class... Args>
  RowAttr(const AttrRow& row, Args... args) : Base(args...), m_row(row) {}
  void read(Tango::DeviceImpl* d, Tango::Attribute& a) override {
    (static_cast<Deze77*>(d)->*m_row.reader)(a);
  }
  // writer is null for a read-only row. attribute_factory declares such a row Tango::READ, and
  // Tango turns down a write to it before this is reached.
  void write(Tango::DeviceImpl* d, Tango::WAttribute& a) override {
    (static_cast<Deze77*>(d)->*m_row.writer)(a);
  }
  bool is_allowed(Tango::DeviceImpl* d, Tango::AttReqType t) override {
    // A request that is not a plain read is tested against the row's write rule. Output is read
    // under ReadUnit and written under Off, with WriteOutput adding the rule for true.
    return static_cast<Deze77*>(d)->IsAllowed(t == Tango::READ_REQ ? m_row.read : m_row.write);
  }

 private:
  AttrRow m_row;
};

const std::vector<AttrRow>& AttrRows() {
  using A = Action;
  // Built on the first call and kept until the program ends. Power has no writer; its write rule
  // is there to reach the next member, absChange, whose text 0.05 must stay equal to
  // kPowerAbsChangeDb. SweepMode and SweepSpeed fill the places before their label flags in the
  // same way.
  static const std::vector<AttrRow> rows = {
      {"Wavelength", Tango::DEV_DOUBLE, 0, "nm", "%.3f",
       "The wavelength the unit reports. A write tunes to the nearest picometre and returns once "
       "the unit has answered; outside WavelengthMin to WavelengthMax it is refused "
       "(DEZE_Range) and nothing is sent.",
       A::ReadUnit, &Deze77::ReadWavelength, &Deze77::WriteWavelength, A::WriteWavelength},
      {"Power", Tango::DEV_DOUBLE, 0, "dBm", "%.3f", "The output power the unit reports.",
       A::ReadUnit, &Deze77::ReadPower, nullptr, A::ReadUnit, "0.05"},
      {"Output", Tango::DEV_BOOLEAN, 0, "", "", "The laser: true is on. A write switches it.",
       A::ReadUnit, &Deze77::ReadOutput, &Deze77::WriteOutput, A::Off},
      {"Temperature", Tango::DEV_DOUBLE, 0, "degC", "%.1f", "The unit's board temperature.",
       A::ReadUnit, &Deze77::ReadTemperature, nullptr},
      {"PartNumber", Tango::DEV_STRING, 0, "", "", "The unit's part number.", A::ReadUnit,
       &Deze77::ReadPartNumber, nullptr},
      {"SerialNumber", Tango::DEV_STRING, 0, "", "", "The unit's serial number.", A::ReadUnit,
       &Deze77::ReadSerialNumber, nullptr},
      {"FirmwareVersion", Tango::DEV_STRING, 0, "", "", "The unit's firmware version.", A::ReadUnit,
       &Deze77::ReadFirmwareVersion, nullptr},
      {"WavelengthMin", Tango::DEV_DOUBLE, 0, "nm", "%.3f",
       "The lower end of the unit's wavelength range.", A::ReadUnit, &Deze77::ReadWavelengthMin,
       nullptr},
      {"WavelengthMax", Tango::DEV_DOUBLE, 0, "nm", "%.3f",
       "The upper end of the unit's wavelength range.", A::ReadUnit, &Deze77::ReadWavelengthMax,
       nullptr},
      {"SweepMode", Tango::DEV_ENUM, 0, "", "", "The sweep StartSweep runs: continuous or stepped.",
       A::ReadKept, &Deze77::ReadSweepMode, &Deze77::WriteSweepMode, A::WriteSweepSetting, nullptr,
       false, true},
      {"SweepStart", Tango::DEV_DOUBLE, 0, "nm", "%.3f", "Where the sweep starts.", A::ReadKept,
       &Deze77::ReadSweepStart, &Deze77::WriteSweepStart},
      {"SweepStop", Tango::DEV_DOUBLE, 0, "nm", "%.3f", "Where the sweep ends.", A::ReadKept,
       &Deze77::ReadSweepStop, &Deze77::WriteSweepStop},
      {"SweepStep", Tango::DEV_DOUBLE, 0, "nm", "%.3f", "A stepped sweep's step.", A::ReadKept,
       &Deze77::ReadSweepStep, &Deze77::WriteSweepStep},
      {"SweepDwell", Tango::DEV_LONG, 0, "ms", "%d",
       "How long a stepped sweep stays on each step (0 to 65535).", A::ReadKept,
       &Deze77::ReadSweepDwell, &Deze77::WriteSweepDwell},
      {"SweepCycles", Tango::DEV_LONG, 0, "", "%d", "How many times the sweep runs (0 to 65535).",
       A::ReadKept, &Deze77::ReadSweepCycles, &Deze77::WriteSweepCycles},
      {"SweepSpeed", Tango::DEV_ENUM, 0, "nm/s", "", "A continuous sweep's speed.", A::ReadKept,
       &Deze77::ReadSweepSpeed, &Deze77::WriteSweepSpeed, A::WriteSweepSetting, nullptr, true},
      {"SweepProgress", Tango::DEV_DOUBLE, 0, "%", "%.0f",
       "How far the running (or last) sweep has come, from the unit's reports.", A::ReadKept,
       &Deze77::ReadSweepProgress, nullptr},
      {"ScanWavelengths", Tango::DEV_DOUBLE, kMaxSpectrum, "nm", "%.3f",
       "The last scan's points: the wavelengths set.", A::ReadKept, &Deze77::ReadScanWavelengths,
       nullptr},
      {"ScanPowers", Tango::DEV_DOUBLE, kMaxSpectrum, "dBm", "%.3f",
       "The last scan's points: the power at each wavelength.", A::ReadKept,
       &Deze77::ReadScanPowers, nullptr},
  };
  return rows;
}

struct CommandRow {
  const char* name;
  Tango::CmdArgType in;
  const char* inDescription;
  Action action;
  Handler handler;
};

class RowCommand : public Tango::Command {
 public:
  // The output type is DEV_VOID for every row: a command reports success by returning and failure
  // by DevFailed, and results such as a scan's points are read from attributes.
  explicit RowCommand(const CommandRow& row)
      : Tango::Command(row.name, row.in, Tango::DEV_VOID, row.inDescription, ""), m_row(row) {}
  CORBA::Any* execute(Tango::DeviceImpl* d, const CORBA::Any& in) override {
    (static_cast<Deze77*>(d)->*m_row.handler)(in);
    // Makes the empty answer a void command needs. Reached only if the handler did not throw.
    return insert();
  }
  bool is_allowed(Tango::DeviceImpl* d, const CORBA::Any&) override {
    // Tango asks this before execute; on false the client gets an error and the handler does not
    // run.
    return static_cast<Deze77*>(d)->IsAllowed(m_row.action);
  }

 private:
  CommandRow m_row;
};

const std::vector<CommandRow>& CommandRows() {
  using A = Action;
  // StepUp and StepDown share one state rule. Init is not listed because Tango gives each device
  // its own Init, State and Status commands.
  static const std::vector<CommandRow> rows = {
      {"On", Tango::DEV_VOID, "", A::On, &Deze77::On},
      {"Off", Tango::DEV_VOID, "", A::Off, &Deze77::Off},
      {"StartSweep", Tango::DEV_VOID, "", A::StartSweep, &Deze77::StartSweep},
      {"StopSweep", Tango::DEV_VOID, "", A::StopSweep, &Deze77::StopSweep},
      {"StepUp", Tango::DEV_LONG, "step in pm (0 to 65535)", A::Step, &Deze77::StepUp},
      {"StepDown", Tango::DEV_LONG, "step in pm (0 to 65535)", A::Step, &Deze77::StepDown},
      {"ScanPowerReference", Tango::DEV_VOID, "", A::PowerReference, &Deze77::ScanPowerReference},
      {"Scan", Tango::DEVVAR_DOUBLEARRAY,
       "[start_nm, stop_nm, step_nm] or [start_nm, stop_nm, step_nm, settle_ms, averages]", A::Scan,
       &Deze77::Scan},
      {"Stop", Tango::DEV_VOID, "", A::Stop, &Deze77::Stop},
  };
  return rows;
}

}  // namespace

Deze77Class* Deze77Class::s_instance = nullptr;

Deze77Class::Deze77Class(std::string& name) : Tango::DeviceClass(name) {}

Deze77Class* Deze77Class::Init(const char* name) {
  // The first call decides the name; later calls return the same object and ignore theirs.
  if (s_instance == nullptr) {
    // The constructor takes a non-const reference, which a temporary string could not bind to.
    std::string n(name);
    s_instance = new Deze77Class(n);
  }
  return s_instance;
}

// Null until Init has run.
Deze77Class* Deze77Class::Instance() { return s_instance; }

void Deze77Class::command_factory() {
  for (const CommandRow& row : CommandRows()) command_list.push_back(new RowCommand(row));
}

void Deze77Class::attribute_factory(std::vector<Tango::Attr*>& attrs) {
  for (const AttrRow& row : AttrRows()) {
    const Tango::AttrWriteType w = row.writer ? Tango::READ_WRITE : Tango::READ;
    Tango::Attr* attr = nullptr;
    if (row.maxX > 0) {
      attr = new RowAttr<Tango::SpectrumAttr>(row, row.name, row.type, w, row.maxX);
    } else {
      attr = new RowAttr<Tango::Attr>(row, row.name, row.type, w);
    }
    Tango::UserDefaultAttrProp prop;
    prop.set_description(row.description);
    // An empty unit or format is left out, so Tango's own default stays in place.
    if (*row.unit) prop.set_unit(row.unit);
    if (*row.format) prop.set_format(row.format);
    if (row.absChange) prop.set_abs_change(row.absChange);
    std::vector<std::string> labels;
    // A label's position is the value a client sends: CONTINUOUS is 0 and STEPPED 1, as
    // ReadSweepMode and WriteSweepMode use them, and the speeds keep the order of
    // kSweepSpeedTable, into which WriteSweepSpeed takes its index. Reordering either list changes
    // what a client's number means.
    if (row.modes) labels = {"CONTINUOUS", "STEPPED"};
    if (row.speeds)
      for (uint16_t v : kSweepSpeedTable) labels.push_back(std::to_string(v));
    if (!labels.empty()) prop.set_enum_labels(labels);
    // The attribute takes its defaults from prop during this call, so prop must be complete by
    // now.
    attr->set_default_properties(prop);
    attrs.push_back(attr);
  }
}

void Deze77Class::device_factory(const Tango::DevVarStringArray* names) {
  for (CORBA::ULong i = 0; i < names->length(); ++i)
    device_list.push_back(new Deze77(this, (*names)[i]));
  // Counts back from the end of device_list, so just the devices added above are exported: with
  // three already there and two names, the size is 5 and the indexes are 4 and 3.
  for (CORBA::ULong i = 1; i <= names->length(); ++i) {
    auto* dev = static_cast<Deze77*>(device_list[device_list.size() - i]);
    // Without a database server there is nowhere to look the device up, so it is exported under
    // its own name, which clients then put in the address they connect to.
    if (Tango::Util::_UseDb && !Tango::Util::_FileDb) {
      export_device(dev);
    } else {
      export_device(dev, dev->get_name().c_str());
    }
  }
}

}  // namespace deze::tango
