#pragma once
// Environment variables whose values are credentials. Whoever reports a
// watched variable of this list sends that it is set, never its value: the
// value field carries SECRET_ENVIRONMENT_VALUE_TEXT instead.

#include <cstddef>
#include <cstring>

#include "runtime/base/types.h"

inline constexpr const char *SecretEnvironmentNames[] = {
    "AWS_ACCESS_KEY_ID",
    "AWS_SECRET_ACCESS_KEY",
    "AWS_SESSION_TOKEN",
};

inline constexpr char16_t SECRET_ENVIRONMENT_VALUE_TEXT[] = u"<redacted>";

// Exact, case-sensitive comparison of the name's bytes.
inline bool IsSecretEnvironmentName(const char *name, size_t length)
{
    for (const char *secret : SecretEnvironmentNames) {
        if (strlen(secret) == length && memcmp(secret, name, length) == 0) {
            return true;
        }
    }
    return false;
}

// A constant string of the redaction text for the value field.
inline UNICODE_STRING SecretEnvironmentValueText()
{
    constexpr USHORT bytes = static_cast<USHORT>((sizeof(SECRET_ENVIRONMENT_VALUE_TEXT) / sizeof(char16_t) - 1) * 2);
    return UNICODE_STRING{bytes, bytes, const_cast<PWSTR>(SECRET_ENVIRONMENT_VALUE_TEXT)};
}
