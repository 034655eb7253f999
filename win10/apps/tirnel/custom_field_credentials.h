#pragma once
// The credentials of a VPN profile's custom configuration:
//   <pluginschema><credentials><credential><user>..</user><pass>..</pass>
//   </credential></credentials></pluginschema>
// Element names are compared exactly; attributes and other elements are
// ignored.
#include <string>
#include <vector>

#include "kovplatform/secret_text.h"

struct CustomFieldValue {
    enum class Kind { User, Pass } kind;
    KovSecretText text;  // the element's inner text (a password for Pass)
};

// Every "user" and "pass" element of the structure, in document order. An
// empty list when the document has no "pluginschema" root. Throws
// kovplatform::PlatformError when the text is not well-formed XML.
std::vector<CustomFieldValue> kov_read_custom_field_credentials(const std::string& xml_text);
