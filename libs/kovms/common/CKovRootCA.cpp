/*
 * Keeps owned copies of a CA's name and PEM text. SetPem derives the trimmed view from its own
 * copy, so the view lives only as long as that copy, and SerializeTrimPem writes this view to a
 * file.
 */
#include "CKovRootCA.h"

#include <cstring>

#include "kov_log.h"
#include "kov_pem_text.h"
#include "kov_util.h"

CKovRootCA::~CKovRootCA() {
    delete[] m_name;
    delete[] m_pem;
    m_name = m_pem = nullptr;
    m_trimmed = nullptr;
}

void CKovRootCA::SetName(const char* name) {
    delete[] m_name;
    m_name = kov_strdup(name);
    if (!m_name && name)
        KOV_ERROR("Failed to dup name\n");
}

int CKovRootCA::SetPem(const char* pem) {
    delete[] m_pem;
    // Cleared before copying, so a failed copy leaves no pointer into freed memory.
    m_trimmed = nullptr;
    m_pem = kov_strdup(pem);
    if (!m_pem) {
        KOV_ERROR("Failed to dup PEM buffer\n");
        return -1;
    }
    m_trimmed = kov_pem_trim(m_pem, nullptr);
    return 0;
}

int CKovRootCA::SerializeTrimPem(const char* path, const char* mode) {
    if (!m_trimmed || !path || !mode)
        return -1;
    uint32_t length = static_cast<uint32_t>(strlen(m_trimmed));
    if (kov_util_buf_to_file(path, m_trimmed, length, mode) != 0)
        return -1;
    KOV_DEBUG("Saved root CA(%u bytes) into file %s.\n", length, path);
    return 0;
}
