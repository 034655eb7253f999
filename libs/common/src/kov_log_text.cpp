/*
 * Masks secrets before escaping, since both views go through kov_mask_secrets_for_log first; the C
 * text form turns null into an empty view, and kov_log_xml_rows sends kov_log_xml's result
 * straight to the log.
 */
#include "kov_log_text.h"

#include "kov_log.h"
#include "kov_secret_mask.h"
#include "kovplatform/printable_text.h"

std::string kov_log_text(std::string_view text, size_t limit) {
    return kovplatform::printable_text(kov_mask_secrets_for_log(text), limit);
}

std::string kov_log_text(const char* text, size_t limit) {
    return kov_log_text(text ? std::string_view(text) : std::string_view(), limit);
}

std::string kov_log_xml(std::string_view xml) { return kovplatform::printable_xml(kov_mask_secrets_for_log(xml)); }

void kov_log_xml_rows(std::string_view xml) {
    const std::string rows = kov_log_xml(xml);
    kov_log_layout_rows(rows.data(), rows.size());
}
