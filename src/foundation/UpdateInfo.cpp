/*
 * Turns the backend's JSON into update data without rejecting it as a whole: a member that is
 * absent or of the wrong type falls back to an empty text, false or no list entry.
 */
#include "foundation/UpdateInfo.h"

namespace {

// The text form of a member: a text as it is, another value its JSON text, absent or null the empty text.
QString textOf(const Json& object, const char* key)
{
    const auto it = object.find(key);
    if (it == object.end() || it->is_null())
        return {};
    if (it->is_string())
        return json::qstr(it->get<std::string>());
    return json::toText(*it);
}

bool isTrue(const Json& object, const char* key)
{
    const auto it = object.find(key);
    // The text "true" and the number 1 both read as false.
    return it != object.end() && it->is_boolean() && it->get<bool>();
}

}  // namespace

DownloadUrl DownloadUrl::fromJson(const Json& object) { return {textOf(object, "name"), textOf(object, "url")}; }

UpdateInfo UpdateInfo::fromJson(const Json& object)
{
    UpdateInfo info;
    if (!object.is_object())
        return info;
    info.hasUpdate = isTrue(object, "has_update");
    // A forced update without an update is dropped, so forceUpdate implies hasUpdate in what this
    // returns.
    info.forceUpdate = info.hasUpdate && isTrue(object, "force_update");
    info.latestVersion = textOf(object, "latest_version");
    info.releaseNotes = textOf(object, "release_notes");
    if (const auto it = object.find("download_urls"); it != object.end() && it->is_array()) {
        for (const Json& element : *it) {
            if (!element.is_object())
                continue;
            DownloadUrl entry = DownloadUrl::fromJson(element);
            // An entry without an address offers nothing to download; one without a name is kept.
            if (!entry.url.isEmpty())
                info.downloadUrls.append(entry);
        }
    }
    return info;
}
