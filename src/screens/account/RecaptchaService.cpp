/*
 * Answers a token request with an exception: a blank site key means not configured, another
 * unsupported.
 */
#include "screens/account/RecaptchaService.h"

namespace RecaptchaService {
void getToken(const QString& siteKey)
{
    if (!siteKey.trimmed().isEmpty())
        throw RecaptchaException(RecaptchaException::Reason::unsupported);
    throw RecaptchaException(RecaptchaException::Reason::notConfigured);
}
}  // namespace RecaptchaService
