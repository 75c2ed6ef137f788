#include "ops/scan_csv.h"

#include "wire/answer_decoder.h"

namespace deze {

std::string ScanCsvHeader() { return "index,set_nm,read_nm,power_dbm,time_s"; }

std::string ScanCsvLine(const ScanPoint& p) {
  return std::to_string(p.index) + "," + Format3(p.setNm) + "," + Format3(p.readNm) + "," +
         Format3(p.powerDbm) + "," + Format3(p.seconds);
}

}  // namespace deze
