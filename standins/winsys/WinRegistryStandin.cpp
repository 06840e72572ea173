/*
 * Answers reg command lines from a JSON file, with an exit code and the text for each output
 * stream. answer() picks a handler by program and operation; the handlers accept a single registry
 * key, checked by normalizedKey(), and work on a copy from load(). query() and list() only read,
 * while add(), remove() and importEntries() edit the copy and write it back whole through save().
 * An error found before save() therefore leaves the file as it was. Messages come in English or
 * Chinese, as language() decides at each call.
 */
#include "WinRegistryStandin.h"

#include <QFile>
#include <QFileInfo>
#include <QSaveFile>

#include "foundation/AppPaths.h"
#include "foundation/AtomicFile.h"

namespace {
// An empty path means no override. A static inside a function is built at first use, so it does
// not depend on the order in which globals are initialised.
QString& pathOverride()
{
    static QString path;
    return path;
}

std::optional<WinRegistryStandin::Language>& languageOverride()
{
    static std::optional<WinRegistryStandin::Language> language;
    return language;
}

bool chinese() { return WinRegistryStandin::language() == WinRegistryStandin::Language::chinese; }

// The text after a switch such as "/v", or nullopt when the switch is absent or last.
std::optional<QString> switchValue(const QStringList& arguments, const QString& name)
{
    // Stops one short of the end so that the next argument exists. The first occurrence wins and
    // whatever follows is the value, even another switch: "/v /t" gives "/t".
    for (int i = 0; i + 1 < arguments.size(); ++i)
        if (arguments[i].compare(name, Qt::CaseInsensitive) == 0)
            return arguments[i + 1];
    return std::nullopt;
}

// reg prints a DWORD as 0x followed by lower-case hexadecimal digits.
QString printed(const Json& entry)
{
    // The conditional yields a temporary whose life the const reference extends; a missing field
    // reads as null and is printed as empty text.
    const Json& data = entry.contains("data") ? entry["data"] : Json();
    // The mask keeps the low 32 bits, so a stored 1 prints as 0x1 and a stored -1 as 0xffffffff.
    if (entry.value("type", std::string()) == "REG_DWORD" && data.is_number_integer())
        return "0x" + QString::number(data.get<long long>() & 0xffffffffLL, 16);
    if (data.is_string())
        return QString::fromStdString(data.get<std::string>());
    if (data.is_null())
        return {};
    return QString::fromStdString(data.dump());
}

std::optional<long long> dwordFrom(const QString& text)
{
    bool ok = false;
    // "0x10" gives 16 and "10" gives 10. Empty text fails the conversion, and negative values or
    // those above 0xffffffff do not fit a DWORD.
    long long value = text.startsWith("0x", Qt::CaseInsensitive) ? text.mid(2).toLongLong(&ok, 16) : text.toLongLong(&ok, 10);
    if (!ok || value < 0 || value > 0xffffffffLL)
        return std::nullopt;
    return value;
}
}  // namespace

QString WinRegistryStandin::filePath()
{
    if (!pathOverride().isEmpty())
        return pathOverride();
    return AppPaths::ensure(AppPaths::supportDir()) + "/" + kFileName;
}

void WinRegistryStandin::setFilePath(const QString& path) { pathOverride() = path; }

WinRegistryStandin::Language WinRegistryStandin::language()
{
    if (languageOverride())
        return *languageOverride();
    // Only the beginning counts, so "zh-CN" and "zh_TW" both select Chinese; an unset variable
    // reads as empty and gives English.
    return qEnvironmentVariable("VABRIX_WINSYS_LANGUAGE").startsWith("zh", Qt::CaseInsensitive) ? Language::chinese : Language::english;
}

void WinRegistryStandin::setLanguage(std::optional<Language> language) { languageOverride() = language; }

QByteArray WinRegistryStandin::notFoundText()
{
    return chinese() ? QStringLiteral("错误: 系统找不到指定的注册表项或值。\r\n").toUtf8() : QByteArray(kNotFound);
}

QByteArray WinRegistryStandin::successText()
{
    return chinese() ? QStringLiteral("操作成功完成。\r\n\r\n").toUtf8() : QByteArray("The operation completed successfully.\r\n\r\n");
}

QByteArray WinRegistryStandin::accessDeniedText()
{
    return chinese() ? QStringLiteral("错误: 拒绝访问。\r\n").toUtf8() : QByteArray("ERROR: Access is denied.\r\n");
}

QByteArray WinRegistryStandin::invalidSyntax(const char* operation)
{
    // With "QUERY" the hint reads "REG QUERY /?"; a null operation, for an unknown command, gives
    // plain "REG /?".
    const QByteArray usage = operation ? QByteArray("REG ") + operation + " /?" : QByteArray("REG /?");
    if (chinese())
        return QStringLiteral("错误: 无效语法。\r\n键入 \"%1\" 了解用法信息。\r\n").arg(QString::fromLatin1(usage)).toUtf8();
    return "ERROR: Invalid syntax.\r\nType \"" + usage + "\" for usage.\r\n";
}

std::optional<WinRegistryStandin::Reply> WinRegistryStandin::answer(const QString& program, const QStringList& arguments)
{
    // Only the file name counts, in any case, so a full path to reg.exe is recognised as well.
    const QString base = QFileInfo(program).fileName().toLower();
    if (base == "reg" || base == "reg.exe") {
        // value(0) gives an empty string for an empty list, so reg without arguments reaches the
        // syntax error below.
        const QString operation = arguments.value(0).toLower();
        if (operation == "query")
            return query(arguments);
        if (operation == "add")
            return add(arguments);
        if (operation == "delete")
            return remove(arguments);
        if (operation == "import")
            return importEntries(arguments);
        return Reply{1, {}, invalidSyntax(nullptr)};
    }
    if (base == "powershell" || base == "powershell.exe") {
        const QString script = arguments.join(' ');
        // The script is not run: naming either of these is enough for a silent success.
        if (script.contains("WinInetProxyConfig") || script.contains("WinInetProxyRefresh"))
            return Reply{0, {}, {}};
    }
    // Tells the caller that this command is not emulated, as opposed to a Reply with a failing
    // exit code.
    return std::nullopt;
}

std::optional<QString> WinRegistryStandin::normalizedKey(const QString& key)
{
    // Trailing backslashes, the HKCU short form and letter case do not matter. A match returns the
    // constant's own spelling, so callers need only test whether there is a value.
    QString k = key.trimmed();
    while (k.endsWith('\\'))
        k.chop(1);
    if (k.startsWith("HKCU\\", Qt::CaseInsensitive))
        k = "HKEY_CURRENT_USER\\" + k.mid(5);
    if (k.compare(kInternetSettingsKey, Qt::CaseInsensitive) != 0)
        return std::nullopt;
    return QString(kInternetSettingsKey);
}

WinRegistryStandin::Reply WinRegistryStandin::query(const QStringList& arguments)
{
    const auto name = switchValue(arguments, "/v");
    // The operation is argument 0 and the key argument 1, so fewer than two means that no key was
    // given.
    if (arguments.size() < 2)
        return {1, {}, invalidSyntax("QUERY")};
    if (!normalizedKey(arguments[1]))
        return {1, {}, notFoundText()};
    if (!name) {
        // Without /v exactly the operation and the key are accepted; further arguments, a trailing
        // "/v" without a name among them, are a syntax error.
        if (arguments.size() != 2)
            return {1, {}, invalidSyntax("QUERY")};
        return list(arguments[1]);
    }
    const Json values = internetSettings();
    for (const auto& [valueName, entry] : values.items()) {
        // An entry that is not an object has no type or data to print and is treated as absent.
        if (QString::fromStdString(valueName).compare(*name, Qt::CaseInsensitive) != 0 || !entry.is_object())
            continue;
        const QString type = QString::fromStdString(entry.value("type", std::string("REG_SZ")));
        const QString line = "    " + QString::fromStdString(valueName) + "    " + type + "    " + printed(entry);
        return {0, ("\r\n" + QString(kInternetSettingsKey) + "\r\n" + line + "\r\n\r\n").toUtf8(), {}};
    }
    return {1, {}, notFoundText()};
}

// The key's line, one line per value, then its subkeys' lines, as `reg query <key>` prints them.
WinRegistryStandin::Reply WinRegistryStandin::list(const QString&)
{
    // The argument has no name because query() has already matched it to the one supported key,
    // which is printed in its constant spelling.
    QString text = "\r\n" + QString(kInternetSettingsKey) + "\r\n";
    const Json values = internetSettings();
    for (const auto& [valueName, entry] : values.items()) {
        if (!entry.is_object())
            continue;
        const QString type = QString::fromStdString(entry.value("type", std::string("REG_SZ")));
        text += "    " + QString::fromStdString(valueName) + "    " + type + "    " + printed(entry) + "\r\n";
    }
    text += "\r\n";
    // These subkeys are fixed text, not read from the file; querying one of them gives the
    // not-found answer.
    for (const char* subkey : {"5.0", "Cache", "Connections", "ZoneMap"})
        text += QString(kInternetSettingsKey) + "\\" + subkey + "\r\n";
    return {0, text.toUtf8(), {}};
}

WinRegistryStandin::Reply WinRegistryStandin::add(const QStringList& arguments)
{
    const auto name = switchValue(arguments, "/v");
    if (arguments.size() < 2 || !name)
        return {1, {}, invalidSyntax("ADD")};
    // Adding to another key is refused as access denied, while query() and remove() answer that it
    // was not found.
    if (!normalizedKey(arguments[1]))
        return {1, {}, accessDeniedText()};
    // Without /t the value is a REG_SZ, and without /d its data is empty.
    const QString type = switchValue(arguments, "/t").value_or("REG_SZ").toUpper();
    const QString data = switchValue(arguments, "/d").value_or(QString());
    Json entry = {{"type", type.toStdString()}};
    if (type == "REG_DWORD") {
        // Empty data counts as 0 for a DWORD; text that is not a number in range is refused before
        // anything is loaded.
        const auto dword = dwordFrom(data.isEmpty() ? QStringLiteral("0") : data);
        if (!dword)
            return {1, {}, chinese() ? QStringLiteral("错误: /d 选项的值无效。\r\n").toUtf8() : QByteArray("ERROR: Invalid value for /d option.\r\n")};
        entry["data"] = *dword;
    } else if (type == "REG_SZ" || type == "REG_EXPAND_SZ") {
        entry["data"] = data.toStdString();
    } else {
        return {1, {}, invalidSyntax("ADD")};
    }
    Json registry = load();
    // operator[] inserts null for a missing key, which the next test turns into an object.
    Json& values = registry[kInternetSettingsKey];
    if (!values.is_object())
        values = Json::object();
    // The tool keeps the spelling of an existing value's name.
    std::string key = name->toStdString();
    // Without this search, adding "proxyenable" to a file holding "ProxyEnable" would leave two
    // entries that differ only in case, and query() would find just one of them.
    for (const auto& [existing, _] : values.items())
        if (QString::fromStdString(existing).compare(*name, Qt::CaseInsensitive) == 0)
            key = existing;
    // The whole entry is replaced, so the old type goes along with the old data.
    values[key] = entry;
    if (!save(registry))
        return {1, {}, accessDeniedText()};
    return {0, successText(), {}};
}

WinRegistryStandin::Reply WinRegistryStandin::remove(const QStringList& arguments)
{
    const auto name = switchValue(arguments, "/v");
    if (arguments.size() < 2 || !name)
        return {1, {}, invalidSyntax("DELETE")};
    if (!normalizedKey(arguments[1]))
        return {1, {}, notFoundText()};
    Json registry = load();
    Json& values = registry[kInternetSettingsKey];
    // For a missing key the line above put a null into the copy; that copy is not saved, so the
    // file stays unchanged.
    if (values.is_object()) {
        for (auto it = values.begin(); it != values.end(); ++it) {
            if (QString::fromStdString(it.key()).compare(*name, Qt::CaseInsensitive) == 0) {
                // Erasing invalidates the iterator, so the function must return from here and not
                // go on with the loop.
                values.erase(it);
                if (!save(registry))
                    return {1, {}, accessDeniedText()};
                return {0, successText(), {}};
            }
        }
    }
    return {1, {}, notFoundText()};
}

namespace {
// A registration-entries file as text: UTF-16 with its byte order mark (what regedit writes), else UTF-8.
QString entriesText(const QByteArray& bytes)
{
    if (bytes.startsWith("\xff\xfe")) {
        QString text;
        // Pairs are little-endian: the bytes 41 00 give "A". The casts to quint8 stop bytes from
        // 0x80 up being sign-extended into the other half, and an odd last byte is dropped.
        for (qsizetype i = 2; i + 1 < bytes.size(); i += 2)
            text.append(QChar(char16_t(quint8(bytes[i]) | (quint8(bytes[i + 1]) << 8))));
        return text;
    }
    return QString::fromUtf8(bytes.startsWith("\xef\xbb\xbf") ? bytes.mid(3) : bytes);
}

// The quoted text at the start of line (after its opening quote at 0), with \\ and \" undone; the index after
// the closing quote goes to end. nullopt when it is not closed.
std::optional<QString> quoted(const QString& line, qsizetype& end)
{
    QString out;
    // Starts at 1 because callers have already seen the opening quote. For "Ab"= the result is Ab
    // and end is 4, the place of the equals sign.
    for (qsizetype i = 1; i < line.size(); ++i) {
        const QChar c = line[i];
        if (c == '\\' && i + 1 < line.size()) {
            // Whatever follows a backslash is taken as it stands, so an escaped quote does not
            // close the text.
            out.append(line[++i]);
            continue;
        }
        if (c == '"') {
            end = i + 1;
            return out;
        }
        out.append(c);
    }
    return std::nullopt;
}
}  // namespace

// reg import: the file's lines take effect in their order. Only what the client writes is emulated: the
// Internet Settings key, REG_SZ ("text"), REG_DWORD (dword:) and deletions (=-, silent when the value is
// not there); anything else is refused as reg refuses a key it cannot reach.
WinRegistryStandin::Reply WinRegistryStandin::importEntries(const QStringList& arguments)
{
    if (arguments.size() < 2)
        return {1, {}, invalidSyntax("IMPORT")};
    const QByteArray failedAccess = chinese() ? QStringLiteral("错误: 访问注册表时出错。\r\n").toUtf8()
                                              : QByteArray("ERROR: Error accessing the registry.\r\n");
    QFile file(arguments[1]);
    if (!file.open(QIODevice::ReadOnly))
        return {1, {}, chinese() ? QStringLiteral("错误: 打开文件时出错。可能是磁盘或文件系统错误。\r\n").toUtf8()
                                 : QByteArray("ERROR: Error opening the file. There may be a disk or file system error.\r\n")};
    // Splitting at the line feed leaves a carriage return on each line of a CRLF file; the
    // trimming below removes it.
    const QStringList lines = entriesText(file.readAll()).split('\n');
    const QString header = lines.value(0).trimmed();
    if (header != "Windows Registry Editor Version 5.00" && header != "REGEDIT4")
        return {1, {}, chinese() ? QStringLiteral("错误: 指定的文件不是注册表脚本。你只能从注册表编辑器中导入二进制注册表文件。\r\n").toUtf8()
                                 : QByteArray("ERROR: The specified file is not a registry script. You can only import binary "
                                              "registry files from within the registry editor.\r\n")};
    // Lines change only this copy, saved once after the last of them. A refused line thus discards
    // the good lines before it as well.
    Json registry = load();
    // Empty until the first section line, so a value line that comes earlier is refused.
    std::optional<QString> key;
    for (qsizetype n = 1; n < lines.size(); ++n) {
        const QString line = lines[n].trimmed();
        if (line.isEmpty() || line.startsWith(';'))
            continue;
        if (line.startsWith('[')) {
            // A section starting with "[-" asks to delete a whole key, which is not emulated.
            if (!line.endsWith(']') || line.startsWith("[-"))
                return {1, {}, failedAccess};
            key = normalizedKey(line.mid(1, line.size() - 2));
            if (!key)
                return {1, {}, failedAccess};
            continue;
        }
        qsizetype end = 0;
        const std::optional<QString> name = line.startsWith('"') ? quoted(line, end) : std::nullopt;
        // The equals sign must follow the closing quote directly, without a space. mid() past the
        // end gives an empty string, so a line that stops after the name is refused too.
        if (!key || !name || line.mid(end, 1) != "=")
            return {1, {}, failedAccess};
        const QString data = line.mid(end + 1);
        Json& values = registry[kInternetSettingsKey];
        if (!values.is_object())
            values = Json::object();
        std::string stored = name->toStdString();
        // As in add(), an existing value keeps its spelling, so a line in other letter case
        // replaces or deletes it and makes no second entry.
        for (const auto& [existing, _] : values.items())
            if (QString::fromStdString(existing).compare(*name, Qt::CaseInsensitive) == 0)
                stored = existing;
        if (data == "-") {
            // Erasing by name does nothing when the name is absent, so the import goes on, whereas
            // remove() reports not found.
            values.erase(stored);
        } else if (data.startsWith('"')) {
            qsizetype close = 0;
            const std::optional<QString> text = quoted(data, close);
            // The closing quote must be the last character; text after it, even a comment, is
            // refused.
            if (!text || close != data.size())
                return {1, {}, failedAccess};
            values[stored] = Json{{"type", "REG_SZ"}, {"data", text->toStdString()}};
        } else if (data.startsWith("dword:", Qt::CaseInsensitive)) {
            bool ok = false;
            const QString digits = data.mid(6);
            const qulonglong value = digits.toULongLong(&ok, 16);
            // Exactly eight digits are required, which also keeps the value within 32 bits:
            // "dword:00000001" is accepted and "dword:1" is not.
            if (!ok || digits.size() != 8)
                return {1, {}, failedAccess};
            values[stored] = Json{{"type", "REG_DWORD"}, {"data", (long long)value}};
        } else {
            return {1, {}, failedAccess};
        }
    }
    if (!save(registry))
        return {1, {}, failedAccess};
    // reg import tells of its success on standard error.
    return {0, {}, successText()};
}

Json WinRegistryStandin::load()
{
    // A file that is missing, unreadable or not a JSON object reads as an empty registry, so
    // callers have no error case to handle.
    QFile file(filePath());
    if (!file.open(QIODevice::ReadOnly))
        return Json::object();
    auto parsed = json::parse(file.readAll());
    if (!parsed || !parsed->is_object())
        return Json::object();
    return *parsed;
}

// The registry is the system's, not a file of the client: a command stands in for another process, which
// the client's own rule of saving off the interface thread does not reach. Written whole beside the file and
// moved over it, in an owner-only folder.
bool WinRegistryStandin::save(const Json& registry)
{
    AtomicFile::makeOwnerOnlyPath(QFileInfo(filePath()).absolutePath());
    QSaveFile f(filePath());
    if (!f.open(QIODevice::WriteOnly))
        return false;
    const QByteArray bytes = json::toBytes(registry);
    // commit() runs only after a complete write. On a short write QSaveFile discards its temporary
    // file and the old registry stays in place.
    return f.write(bytes) == bytes.size() && f.commit();
}

Json WinRegistryStandin::internetSettings()
{
    const Json registry = load();
    const auto it = registry.find(kInternetSettingsKey);
    // Returns an empty object when the key is absent or malformed, so query() and list() can loop
    // over the result without a check.
    if (it == registry.end() || !it->is_object())
        return Json::object();
    return *it;
}

void WinRegistryStandin::setInternetSettings(const Json& values)
{
    Json registry = load();
    // Replaces the full set of values without merging; anything but an object clears it. Other
    // top-level entries of the file are kept.
    registry[kInternetSettingsKey] = values.is_object() ? values : Json::object();
    save(registry);
}
