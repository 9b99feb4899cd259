/*
 * Builds EOleSysError's message from the system text when given. Otherwise it formats the status
 * as eight hex digits, so DISP_E_TYPEMISMATCH reads "OLE error 80020005".
 */
#include "commctl/variant.h"

#include <cstdio>

namespace tarvix {
namespace {

std::string sysErrorMessage(std::int32_t status, const std::string& systemText) {
    if (!systemText.empty()) return systemText;
    char text[32];
    std::snprintf(text, sizeof text, "OLE error %.8x", static_cast<unsigned>(status));
    return text;
}

}  // namespace

EOleSysError::EOleSysError(std::int32_t status, const std::string& systemText)
    : Exception(sysErrorMessage(status, systemText)), status_(status) {}

}  // namespace tarvix
