/*
 * Turns a caught store failure into a message for the user or a line for the log, and filters a
 * plan list down to the items that parse.
 */
#include "screens/store/StoreLoad.h"

#include "backend/account/CoreApiException.h"
#include "foundation/Errors.h"
#include "screens/account/AccountErrorText.h"

QString storeFailureMessage(std::exception_ptr error) { return AccountErrorText::explain(error); }

QString storeFailureLogText(std::exception_ptr error)
{
    try {
        // Rethrowing is how the stored exception's type is recovered; the pointer must not be
        // null. The handlers are tried in order, so the general one stays behind the two specific
        // ones.
        std::rethrow_exception(error);
    } catch (const EncryptedHttpException& e) {
        return e.message();
    } catch (const CoreApiException& e) {
        return e.message();
    } catch (const std::exception& e) {
        return errorText(e);
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

namespace storeload {

QList<ReadablePlan> readablePlans(const QList<Json>& items, const char* logTag)
{
    QList<ReadablePlan> out;
    for (const Json& item : items) {
        QString why;
        std::optional<Plan> plan = storeformat::parsePlan(item, &why);
        if (!plan) {
            // One unreadable item is logged and left out, and the rest of the list still loads in
            // its order.
            Log::info(logTag, QStringLiteral("Skipped a plan the client cannot read: %1").arg(why));
            continue;
        }
        // The raw item is kept beside the parsed plan.
        out.append(ReadablePlan{std::move(*plan), item});
    }
    return out;
}

}  // namespace storeload
