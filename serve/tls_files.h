// The certificate and private key of an HTTPS server, read once at start.
#ifndef TORQ_SERVE_TLS_FILES_H_
#define TORQ_SERVE_TLS_FILES_H_

#include <string>

#include "common/status.h"

namespace torq {
namespace host {

// The PEM texts of both files. The key must be a regular file closed to
// group and others: one that others may read is no longer a secret, and
// one that they may write lets them choose it.
torq::Status ReadTlsFiles(const std::string& cert_path, const std::string& key_path, std::string* cert_pem,
                          std::string* key_pem);

}  // namespace host
}  // namespace torq

#endif  // TORQ_SERVE_TLS_FILES_H_
