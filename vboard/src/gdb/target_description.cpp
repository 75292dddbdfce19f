/*
 * Tells a debugger which registers the emulated ARM core has, how wide each one is and under which
 * number it is addressed. The description is built as one XML string on first use and then shared
 * by later calls. The sizes and the XML must agree on the numbering, because a client pairs a
 * register's regnum with the width of its value.
 */
#include "vboard/gdb/target_description.h"

namespace vboard::gdb {

// The size is in bytes: 8 matches the 64-bit d registers in the XML, 4 the 32-bit rest. A number
// past the end yields 0, so callers can tell it from a real register.
unsigned register_size(unsigned n) {
  if (n >= regno::kCount) return 0;
  return n >= regno::kD0 && n <= regno::kD15 ? 8 : 4;
}

const std::string& target_xml() {
  static const std::string xml = [] {
    std::string x =
        "<?xml version=\"1.0\"?>\n"
        "<!DOCTYPE target SYSTEM \"gdb-target.dtd\">\n"
        "<target version=\"1.0\">\n"
        "<architecture>arm</architecture>\n"
        "<feature name=\"org.gnu.gdb.arm.m-profile\">\n";
    for (unsigned i = 0; i <= 12; ++i)
      x += "<reg name=\"r" + std::to_string(i) + "\" bitsize=\"32\" regnum=\"" + std::to_string(i) + "\"/>\n";
    x +=
        "<reg name=\"sp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"13\"/>\n"
        "<reg name=\"lr\" bitsize=\"32\" regnum=\"14\"/>\n"
        "<reg name=\"pc\" bitsize=\"32\" type=\"code_ptr\" regnum=\"15\"/>\n"
        "<reg name=\"xpsr\" bitsize=\"32\" regnum=\"16\"/>\n"
        "</feature>\n"
        "<feature name=\"org.gnu.gdb.arm.m-system\">\n"
        "<reg name=\"msp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"17\" group=\"system\"/>\n"
        "<reg name=\"psp\" bitsize=\"32\" type=\"data_ptr\" regnum=\"18\" group=\"system\"/>\n"
        "<reg name=\"primask\" bitsize=\"32\" regnum=\"19\" group=\"system\"/>\n"
        "<reg name=\"basepri\" bitsize=\"32\" regnum=\"20\" group=\"system\"/>\n"
        "<reg name=\"faultmask\" bitsize=\"32\" regnum=\"21\" group=\"system\"/>\n"
        "<reg name=\"control\" bitsize=\"32\" regnum=\"22\" group=\"system\"/>\n"
        "</feature>\n"
        "<feature name=\"org.gnu.gdb.arm.vfp\">\n";
    for (unsigned i = 0; i < 16; ++i)
      x += "<reg name=\"d" + std::to_string(i) + "\" bitsize=\"64\" type=\"ieee_double\" regnum=\"" +
           std::to_string(regno::kD0 + i) + "\" group=\"float\"/>\n";
    // The literal 39 follows d15 only while regno::kD0 is 23, since 23 + 15 = 38.
    x += "<reg name=\"fpscr\" bitsize=\"32\" type=\"int\" regnum=\"39\" group=\"float\"/>\n"
         "</feature>\n"
         "</target>\n";
    return x;
  }();
  return xml;
}

}  // namespace vboard::gdb
