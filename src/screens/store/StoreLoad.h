#pragma once

#include <exception>
#include <functional>
#include <optional>

#include <QList>
#include <QPointer>
#include <QString>

#include <QCoroTask>

#include "foundation/Json.h"
#include "foundation/Log.h"
#include "screens/store/StoreFormat.h"

// The message of a failure as a status line shows it: a backend refusal's own message, else what kind of
// problem it was, in the interface language and without any backend address.
QString storeFailureMessage(std::exception_ptr error);
// The failure's own text form, for the debug log only.
QString storeFailureLogText(std::exception_ptr error);

namespace storeload {

// What one load brought: the answer, or the failure as the screen shows it.
template <typename T>
struct Answer {
    T value{};
    std::optional<QString> error;
};

// The load block the store's controllers share. The owner is marked busy and told to redraw (its error
// text the caller clears first), the call runs, and its answer or explained failure comes back with the
// busy flag cleared; nothing comes back when the owner has gone, or is no longer `current` (a newer load
// started, the screen closed) by the time the call answers, so only the newest load is shown. The caller
// applies the answer and emits `changed`. A failure is logged under `logTag` when one is given.
template <typename T, typename Owner>
QCoro::Task<std::optional<Answer<T>>> run(Owner* owner, bool Owner::*busy, std::function<QCoro::Task<T>()> call,
                                          std::function<bool()> current, const char* logTag = nullptr)
{
    QPointer<Owner> self(owner);
    owner->*busy = true;
    emit owner->changed();
    Answer<T> answer;
    std::exception_ptr failure;
    try {
        answer.value = co_await call();
    } catch (...) {
        failure = std::current_exception();
    }
    if (!self || (current && !current()))
        co_return std::nullopt;
    owner->*busy = false;
    if (failure) {
        answer.error = storeFailureMessage(failure);
        if (logTag)
            Log::both(logTag, QStringLiteral("Load error: ") + storeFailureLogText(failure));
    }
    co_return answer;
}

// The plans of a plan list that the client can read, each with its item; the others are logged under
// `logTag` and left out, so one malformed plan does not empty the list.
struct ReadablePlan {
    Plan plan;
    Json item;
};
QList<ReadablePlan> readablePlans(const QList<Json>& items, const char* logTag);

}  // namespace storeload
