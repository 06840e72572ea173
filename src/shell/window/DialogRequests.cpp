/*
 * Lets a coroutine wait for a dialog that something else shows. open() files a shared Pending
 * under a fresh id, a signal carries that id out, and the coroutine suspends on the latch until an
 * answer method brings the id back through finish(). m_pending holds just the unanswered requests,
 * so an id works once. The two offer methods ask UpdatePrompt first and may end without reaching
 * showUpdateDialog().
 */
#include "shell/window/DialogRequests.h"

#include <QMetaMethod>
#include <QVariantList>

#include "foundation/Log.h"
#include "foundation/OneShotWait.h"
#include "shell/kit/ToastCenter.h"
#include "shell/l10n/AppLocalizations.h"
#include "shell/window/UpdatePrompt.h"

// Shared by m_pending and the waiting coroutine, so it outlives whichever lets go first. A latch
// fired without finish() leaves result at false, which reads as "no".
struct DialogRequests::Pending {
    OneShotLatch done;
    bool result = false;
    std::function<void()> skip;
};

DialogRequests::DialogRequests(QObject* parent) : QObject(parent) {}

DialogRequests::~DialogRequests()
{
    // Waiting flows hold their own share of the request; they resume with "no" after this object is gone
    // and touch nothing of it.
    auto pending = std::move(m_pending);
    for (auto& [id, request] : pending)
        request->done.fire();
}

std::shared_ptr<DialogRequests::Pending> DialogRequests::open(int& id)
{
    // Ids only count up from 1, so a late answer to a closed dialog cannot hit a newer request.
    id = m_nextId++;
    auto request = std::make_shared<Pending>();
    m_pending.emplace(id, request);
    emit pendingChanged();
    return request;
}

// An id that is unknown or already answered is ignored, so a second answer changes nothing.
void DialogRequests::finish(int id, bool result)
{
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    // This copy keeps the request alive once erase() drops the map's share.
    const std::shared_ptr<Pending> request = it->second;
    m_pending.erase(it);
    // The result must be set before the latch fires, because the waiter reads it on waking. The
    // entry is already erased, so pendingChanged listeners read the lowered count.
    request->result = result;
    emit pendingChanged();
    request->done.fire();
}

QCoro::Task<bool> DialogRequests::confirmAdminRestart(QString title, QString message, QString confirm, QString cancel)
{
    if (!isSignalConnected(QMetaMethod::fromSignal(&DialogRequests::adminRestartRequested))) {
        Log::info("DialogRequests", QStringLiteral("No window shows the administrator dialog; answering no"));
        co_return false;
    }
    int id = 0;
    // Registered before the signal goes out: a directly connected receiver may answer inside the
    // emit, and finish() must find the id by then.
    const std::shared_ptr<Pending> request = open(id);
    emit adminRestartRequested(id, title, message, confirm, cancel);
    co_await request->done.wait();
    co_return request->result;
}

QCoro::Task<void> DialogRequests::showUpdateDialog(UpdateInfo info, std::function<void()> skip)
{
    if (!isSignalConnected(QMetaMethod::fromSignal(&DialogRequests::updateRequested))) {
        Log::info("DialogRequests", QStringLiteral("No window shows the update dialog"));
        co_return;
    }
    int id = 0;
    const std::shared_ptr<Pending> request = open(id);
    // A forced update cannot be put off, so it takes no skip action.
    if (!info.forceUpdate)
        request->skip = std::move(skip);
    const QVariantMap map = updateMap(info);
    emit updateRequested(id, map);
    co_await request->done.wait();
}

QCoro::Task<void> DialogRequests::offerAutomaticUpdate(std::optional<UpdateInfo> answer, bool skipExpired,
                                                      std::function<void()> markSkipped)
{
    const UpdatePrompt::Show show = UpdatePrompt::automatic(answer, skipExpired);
    if (show == UpdatePrompt::Show::nothing)
        co_return;
    // The dereference relies on automatic() choosing nothing when answer is empty.
    UpdateInfo info = *answer;
    co_await showUpdateDialog(std::move(info), std::move(markSkipped));
}

QCoro::Task<void> DialogRequests::offerManualUpdate(std::optional<UpdateInfo> answer, std::function<void()> markSkipped)
{
    const AppLocalizations texts = AppLocalizations::of();
    switch (UpdatePrompt::manual(answer)) {
    case UpdatePrompt::Manual::checkFailed:
        ToastCenter::instance().showErrorToast(texts.text("updateCheckFailed"));
        co_return;
    case UpdatePrompt::Manual::upToDate:
        ToastCenter::instance().showInfoToast(texts.text("alreadyUpToDate"));
        co_return;
    case UpdatePrompt::Manual::showDialog:
        break;
    }
    UpdateInfo info = *answer;
    co_await showUpdateDialog(std::move(info), std::move(markSkipped));
}

QVariantMap DialogRequests::updateMap(const UpdateInfo& info)
{
    QVariantList links;
    for (const DownloadUrl& link : info.downloadUrls)
        links.append(QVariantMap{{QStringLiteral("name"), link.name}, {QStringLiteral("url"), link.url}});
    return QVariantMap{{QStringLiteral("forceUpdate"), info.forceUpdate},
                       {QStringLiteral("latestVersion"), info.latestVersion},
                       {QStringLiteral("releaseNotes"), info.releaseNotes},
                       {QStringLiteral("downloadUrls"), links}};
}

void DialogRequests::answerAdminRestart(int id, bool confirmed) { finish(id, confirmed); }

void DialogRequests::skipUpdate(int id)
{
    const auto it = m_pending.find(id);
    if (it == m_pending.end())
        return;
    // Taken out first because finish() erases the entry and invalidates the iterator. A forced
    // update left skip empty, hence the test before the call.
    std::function<void()> skip = std::move(it->second->skip);
    finish(id, false);
    if (skip)
        skip();
}

// Unlike skipUpdate(), this drops the stored skip action without running it.
void DialogRequests::closeUpdate(int id) { finish(id, false); }
