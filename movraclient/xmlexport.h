// The XML form of a host message (export type 2); the mapping is in PROTOCOL.md.
#pragma once

#include <string>
#include <string_view>

namespace movraxml {

// XML text, GBK encoded, of one GBK message text. A text that is not JSON becomes the
// escaped content of the root element, so every message still arrives as XML.
std::string JsonToXml(std::string_view gbkText);

} // namespace movraxml
