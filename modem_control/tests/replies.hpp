/*
 * Holds canned JSON replies and one GPS sentence as constants, plus two functions that build
 * location replies around chosen values. The constants fit together as one device: kOneModem lists
 * the modem path that kDetails describes, and kDetails points to the SIM path that kSim describes.
 * Values are quoted text even where they are numbers, and "--" marks one that is absent.
 * location_reply_with delegates to location_reply, so both give the same reply shape.
 */
#pragma once

// Reply texts of the modem tools as a real modem manager prints them, for the modem library's tests.

#include <string>

namespace vardel::modem_control::test_replies {

// The raw string needs its own delimiter j because the text itself contains )" in entries such as
// "cdc-wdm0 (qmi)", which would end a plain R"( literal. Its line breaks are part of the string
// and fall between JSON members, where white space is allowed. It carries a "password" member and
// kSim an "imsi" member, the two keys mask_secrets looks for.
inline const std::string kDetails =
    R"j({"modem":{"3gpp":{"5gnr":{"registration-settings":{"drx-cycle":"--","mico-mode":"--"}},
"enabled-locks":["fixed-dialing"],"eps":{"initial-bearer":{"dbus-path":"/org/freedesktop/ModemManager1/Bearer/0",
"settings":{"apn":"farm.apn","ip-type":"ipv4v6","password":"s3cret-pw","user":"cart"}},"ue-mode-operation":"csps-2"},
"imei":"867698040123456","network-rejection-access-technology":"--","network-rejection-error":"--",
"network-rejection-operator-id":"--","network-rejection-operator-name":"--","operator-code":"310260",
"operator-name":"Carrier","packet-service-state":"attached","pco":"--","registration-state":"home"},
"cdma":{"activation-state":"--","cdma1x-registration-state":"--","esn":"--","evdo-registration-state":"--","meid":"--","nid":"--","sid":"--"},
"dbus-path":"/org/freedesktop/ModemManager1/Modem/0",
"generic":{"access-technologies":["lte"],"bearers":["/org/freedesktop/ModemManager1/Bearer/1"],
"carrier-configuration":"default","carrier-configuration-revision":"--","current-bands":["utran-2","eutran-4"],
"current-capabilities":["gsm-umts, lte"],"current-modes":"allowed: 3g, 4g; preferred: 4g","device":"/sys/devices/usb1/1-1",
"device-identifier":"3ac1f0","drivers":["option","qmi_wwan"],"equipment-identifier":"867698040123456",
"hardware-revision":"10000","manufacturer":"Maker","model":"LTE Module","own-numbers":[],"physdev":"/sys/devices/usb1/1-1",
"plugin":"generic","ports":["cdc-wdm0 (qmi)","ttyUSB2 (at)","wwan0 (net)"],"power-state":"on","primary-port":"cdc-wdm0",
"primary-sim-slot":"--","revision":"R1.0","signal-quality":{"recent":"yes","value":"67"},
"sim":"/org/freedesktop/ModemManager1/SIM/0","state":"connected","state-failed-reason":"--",
"supported-bands":["utran-2","eutran-4"],"supported-capabilities":["gsm-umts, lte"],"supported-ip-families":["ipv4","ipv6"],
"supported-modes":["allowed: 3g, 4g; preferred: 4g"],"unlock-required":"sim-pin2","unlock-retries":["sim-pin (3)"]}}})j";

inline const std::string kSim =
    R"({"sim":{"dbus-path":"/org/freedesktop/ModemManager1/SIM/0","properties":{"active":"yes",
"eid":"--","emergency-numbers":["911"],"esim-status":"--","gid1":"--","gid2":"--","iccid":"8901260882310000000",
"imsi":"310260123456789","operator-code":"310260","operator-name":"Carrier","removability":"--","sim-type":"physical"}}})";

// Angles are degrees and minutes run together: 4807.038,N is 48 + 7.038/60 = 48.1173 degrees, and
// 01131.000,E is 11 + 31/60 = 11.516667, the decimal position location_reply_with uses.
inline const std::string kGprmcExample = "$GPRMC,123519.00,A,4807.038,N,01131.000,E,022.4,084.4,230394,003.1,W*6A";

// Arguments are spliced in unescaped. The coordinates land between quotes, so they are passed
// bare; nmea_list_json lands without quotes and must be a complete JSON value such as an array.
inline std::string location_reply(const std::string& latitude, const std::string& longitude,
                                  const std::string& nmea_list_json) {
  return R"({"modem":{"location":{"3gpp":{"cid":"0A1B2C3","lac":"--","mcc":"310","mnc":"260","tac":"00A1"},
"cdma-bs":{"latitude":"--","longitude":"--"},"gps":{"altitude":"212.400000","latitude":")" +
         latitude + R"(","longitude":")" + longitude + R"(","nmea":)" + nmea_list_json + R"(,"utc":"123519.00"}}}})";
}

// The sentence becomes the second list entry, behind a $GPGSA one, so a reader has to look past
// the first. A quote or backslash in it would break the JSON.
inline std::string location_reply_with(const std::string& sentence) {
  return location_reply("48.117300", "11.516667",
                        R"(["$GPGSA,A,3,04,05,,09,12,,,24,,,,,2.5,1.3,2.1*39",")" + sentence + R"("])");
}

// Only the "lte" block carries measurements; the other radio technologies are present but filled
// with "--".
inline const std::string kSignal = R"({"modem":{"signal":{"5g":{"error-rate":"--","rsrp":"--","rsrq":"--","snr":"--"},
"cdma1x":{"ecio":"--","error-rate":"--","rssi":"--"},"evdo":{"ecio":"--","error-rate":"--","io":"--","rssi":"--","sinr":"--"},
"gsm":{"error-rate":"--","rssi":"--"},"lte":{"error-rate":"--","rsrp":"-95.00","rsrq":"-11.00","rssi":"-65.50","snr":"7.20"},
"refresh":{"rate":"1"},"threshold":{"error-rate":"no","rssi":"0"},
"umts":{"ecio":"--","error-rate":"--","rscp":"--","rssi":"--"}}}})";

inline const std::string kOneModem = R"({"modem-list":["/org/freedesktop/ModemManager1/Modem/0"]})";

}  // namespace vardel::modem_control::test_replies
