// Base64 (RFC 4648, with padding) for pictures and hashes inside the page.
#ifndef VOSTREL_REPORT_BASE64_H
#define VOSTREL_REPORT_BASE64_H

#include <string>

namespace vostrel_report {

std::string Base64(const std::string& bytes);

}  // namespace vostrel_report

#endif  // VOSTREL_REPORT_BASE64_H
