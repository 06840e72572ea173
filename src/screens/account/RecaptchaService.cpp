#include "screens/account/RecaptchaService.h"

namespace RecaptchaService {
void getToken(const QString& siteKey)
{
    if (!siteKey.trimmed().isEmpty())
        throw RecaptchaException(QString::fromUtf8("当前平台暂不支持 reCAPTCHA v3"));
    throw RecaptchaException(QString::fromUtf8("reCAPTCHA 配置缺失"));
}
}  // namespace RecaptchaService
