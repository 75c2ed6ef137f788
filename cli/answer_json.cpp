/*
 * Turns one decoded answer into a JSON object for the command line. Code, status and kind are set
 * for every answer, then a switch on the kind adds the fields that belong to it, and the text
 * lines follow if there are any. The ordered JSON type keeps the keys in the order they are
 * assigned here.
 */
#include "answer_json.h"

#include <cmath>

#include "client/describe.h"
#include "wire/text_escape.h"

namespace deze::cli {

using client::IdentityTexts;
using client::KindName;
using client::Round3;

Json AnswerJson(const DecodedAnswer& a) {
  Json j;
  // The JSON library by default throws on invalid UTF-8 when it writes a string out, so text from
  // the unit goes through ValidUtf8.
  j["code"] = ValidUtf8(a.code);
  j["status"] = a.status;
  j["kind"] = KindName(a.kind);
  switch (a.kind) {
    case AnswerKind::StatusError:
      j["statusText"] = a.statusText;
      break;
    case AnswerKind::Wavelength:
      j["wavelengthNm"] = Round3(a.wavelengthNm);
      break;
    case AnswerKind::Power:
      j["powerDbm"] = Round3(a.powerDbm);
      break;
    case AnswerKind::LaserOn:
      j["rangeFromNm"] = Round3(a.rangeFromNm);
      j["rangeToNm"] = Round3(a.rangeToNm);
      j["wavelengthNm"] = Round3(a.wavelengthNm);
      break;
    case AnswerKind::Identity:
      // The unit's text as valid UTF-8, and its bytes as sent.
      for (const auto& [key, text] : IdentityTexts(a.identity)) {
        j[key] = ValidUtf8(text);
        j[std::string(key) + "Hex"] =
            ToHex(reinterpret_cast<const uint8_t*>(text.data()), text.size());
      }
      // Kept to one decimal: 25.37 becomes 253.7, rounds to 254 and is stored as 25.4.
      j["pcbTemperatureC"] = std::round(a.identity.temperatureC * 10.0) / 10.0;
      j["laserOn"] = a.laserOn;
      j["rangeFromNm"] = Round3(a.rangeFromNm);
      j["rangeToNm"] = Round3(a.rangeToNm);
      break;
    case AnswerKind::State:
      j["laserOn"] = a.laserOn;
      j["wavelengthNm"] = Round3(a.wavelengthNm);
      j["powerDbm"] = Round3(a.powerDbm);
      break;
    case AnswerKind::SweepReport:
      j["steppedActivity"] = a.steppedActivity;
      j["continuousActivity"] = a.continuousActivity;
      j["done"] = a.done;
      j["total"] = a.total;
      break;
    case AnswerKind::FwPage:
      j["pageIndex"] = a.pageIndex;
      break;
    case AnswerKind::Channel:
      j["channel"] = a.channel;
      break;
    default:
      break;
  }
  // With no lines the key is absent, not an empty array.
  if (!a.lines.empty()) {
    j["lines"] = Json::array();
    for (const std::string& line : a.lines) j["lines"].push_back(ValidUtf8(line));
  }
  return j;
}

}  // namespace deze::cli
