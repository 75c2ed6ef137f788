// The Tango device class Deze77: one device per unit. The device reads its properties,
// owns the unit's driver, turns Tango's reads, writes and commands into the driver's calls
// and their problems into DevFailed, and pushes the driver's changes as change events from
// a publisher thread of its own.
#pragma once

#include <tango.h>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "device_rules.h"
#include "unit_driver.h"

namespace deze::tango {

class Deze77 : public TANGO_BASE_CLASS {
 public:
  Deze77(Tango::DeviceClass* cl, const char* name);
  ~Deze77() override;

  void init_device() override;
  void delete_device() override;
  Tango::DevState dev_state() override;
  Tango::ConstDevString dev_status() override;

  // The state rules for Tango's is_allowed.
  bool IsAllowed(Action a);

  // Attributes.
  void ReadWavelength(Tango::Attribute& a);
  void WriteWavelength(Tango::WAttribute& a);
  void ReadPower(Tango::Attribute& a);
  void ReadOutput(Tango::Attribute& a);
  void WriteOutput(Tango::WAttribute& a);
  void ReadTemperature(Tango::Attribute& a);
  void ReadPartNumber(Tango::Attribute& a);
  void ReadSerialNumber(Tango::Attribute& a);
  void ReadFirmwareVersion(Tango::Attribute& a);
  void ReadWavelengthMin(Tango::Attribute& a);
  void ReadWavelengthMax(Tango::Attribute& a);
  void ReadSweepMode(Tango::Attribute& a);
  void WriteSweepMode(Tango::WAttribute& a);
  void ReadSweepStart(Tango::Attribute& a);
  void WriteSweepStart(Tango::WAttribute& a);
  void ReadSweepStop(Tango::Attribute& a);
  void WriteSweepStop(Tango::WAttribute& a);
  void ReadSweepStep(Tango::Attribute& a);
  void WriteSweepStep(Tango::WAttribute& a);
  void ReadSweepDwell(Tango::Attribute& a);
  void WriteSweepDwell(Tango::WAttribute& a);
  void ReadSweepCycles(Tango::Attribute& a);
  void WriteSweepCycles(Tango::WAttribute& a);
  void ReadSweepSpeed(Tango::Attribute& a);
  void WriteSweepSpeed(Tango::WAttribute& a);
  void ReadSweepProgress(Tango::Attribute& a);
  void ReadScanWavelengths(Tango::Attribute& a);
  void ReadScanPowers(Tango::Attribute& a);

  // Commands.
  void On(const CORBA::Any&);
  void Off(const CORBA::Any&);
  void StartSweep(const CORBA::Any&);
  void StopSweep(const CORBA::Any&);
  void StepUp(const CORBA::Any& in);
  void StepDown(const CORBA::Any& in);
  void ScanPowerReference(const CORBA::Any&);
  void Scan(const CORBA::Any& in);
  void Stop(const CORBA::Any&);

 private:
  // Throws the problem as DevFailed: its reason, its text, and where.
  static void Check(const UnitDriver::Result& r, const char* origin);
  UnitDriver& Driver();
  UnitIdentity Identity(const char* origin);
  void ReadDouble(Tango::Attribute& a, double v);
  void ReadString(Tango::Attribute& a, const std::string& v);
  void ChangeSweep(const SweepConfig& c, const char* origin);
  void Queue(const Change& c);
  void Publish();
  void PushLocked(const Change& c);
  void StopPublisher();

  std::unique_ptr<UnitDriver> m_driver;

  // What a read hands to Tango lives until the next read of the same kind (Tango sends it
  // after read returns). Reads of one device come one at a time (Tango's device monitor).
  Tango::DevDouble m_double = 0.0;
  Tango::DevBoolean m_bool = false;
  Tango::DevLong m_long = 0;
  Tango::DevShort m_enum = 0;
  std::string m_text;
  Tango::DevString m_textPtr = nullptr;
  std::vector<Tango::DevDouble> m_spectrum;
  std::string m_status;

  // Changes waiting for the publisher, which pushes them holding the device's monitor.
  std::mutex m_eventMutex;
  std::condition_variable m_eventCv;
  std::deque<Change> m_events;
  bool m_publisherStop = false;
  // The publisher's own copies of what it pushes (the push reads them).
  Tango::DevDouble m_pushDouble = 0.0;
  Tango::DevBoolean m_pushBool = false;
  std::thread m_publisher;
};

class Deze77Class : public Tango::DeviceClass {
 public:
  static Deze77Class* Init(const char* name);
  static Deze77Class* Instance();

 protected:
  explicit Deze77Class(std::string& name);
  void command_factory() override;
  void attribute_factory(std::vector<Tango::Attr*>& attrs) override;
  void device_factory(const Tango::DevVarStringArray* names) override;

 private:
  static Deze77Class* s_instance;
};

}  // namespace deze::tango
