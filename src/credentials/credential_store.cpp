/*
 * Gives each credential status a short fixed phrase for use in messages.
 */
#include "credentials/credential_store.h"

namespace tindrel::credentials {

std::string_view credential_status_name(CredentialStatus status) {
    switch (status) {
        case CredentialStatus::ok:
            return "ok";
        case CredentialStatus::not_found:
            return "not found";
        case CredentialStatus::unavailable:
            return "unavailable";
        case CredentialStatus::failed:
            return "failed";
        case CredentialStatus::timed_out:
            return "timed out";
    }
    // Reached only by a value outside the enumerators, as each of them returns above.
    return "failed";
}

}  // namespace tindrel::credentials
