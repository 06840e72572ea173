#include <string>

#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QStringList>

#include <gtest/gtest.h>

#include "common/TestSupport.h"
#include "foundation/Errors.h"
#include "foundation/Json.h"

namespace {

std::string nested(int levels) { return std::string(size_t(levels), '[') + std::string(size_t(levels), ']'); }

}  // namespace

TEST(JsonReadingTest, DocumentsDeeperThanTheLimitAreMalformedWhateverTheirShape)
{
    struct Case {
        std::string text;
        bool accepted;
    };
    std::string objects;
    for (int i = 0; i < json::kMaxDepth + 1; ++i)
        objects += R"({"a":)";
    objects += "1" + std::string(size_t(json::kMaxDepth + 1), '}');
    const Case cases[] = {
        {nested(json::kMaxDepth), true},
        {nested(json::kMaxDepth + 1), false},
        {nested(60'000), false},
        {objects, false},
        // Brackets inside strings are text, escaped quotes included.
        {R"({"a":")" + nested(1'000) + R"(\"[[["})", true},
        {R"({"a":)" + nested(json::kMaxDepth - 1) + "}", true},
        {R"({"a":)" + nested(json::kMaxDepth) + "}", false},
        {"[" + std::string(R"({"a":"x"})") + "]", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 40));
        QString problem;
        const std::optional<Json> value = json::parse(std::string_view(c.text), &problem);
        EXPECT_EQ(value.has_value(), c.accepted);
        EXPECT_EQ(problem.isEmpty(), c.accepted);
    }
}

TEST(JsonReadingTest, AMalformedTextAnswersNothingWithTheReasonAndNeverThrows)
{
    for (const char* text : {"", "{", "[1,]", "{\"a\":1}x", "\xff"}) {
        QString problem;
        EXPECT_FALSE(json::parse(std::string_view(text), &problem)) << text;
        EXPECT_FALSE(problem.isEmpty());
    }
    EXPECT_EQ(json::parse(QByteArray(R"({"b":2,"a":1})"))->begin().key(), "b");
}

// One reading entry: a document parsed anywhere else would skip its depth limit.
TEST(JsonReadingTest, NoSourceParsesADocumentButTheReadingEntry)
{
    const QString root = sourceDir() + "/src";
    QDirIterator it(root, {"*.cpp", "*.h"}, QDir::Files, QDirIterator::Subdirectories);
    const QRegularExpression direct(R"((\bJson|ordered_json|nlohmann::json|basic_json<[^>]*>)\s*::\s*(parse|sax_parse)\s*\()");
    QStringList offenders;
    while (it.hasNext()) {
        const QString path = it.next();
        if (path.endsWith("/foundation/Json.cpp"))
            continue;
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
        if (direct.match(QString::fromUtf8(f.readAll())).hasMatch())
            offenders << path.mid(root.size() + 1);
    }
    EXPECT_TRUE(offenders.isEmpty()) << offenders.join(", ").toStdString();
}

// The strict readers every reply and stored record goes through: none for absent or null, the value for its
// own type, and a FormatError naming the member (and where it was read) for anything else.
TEST(JsonStrictReadersTest, AbsentOrNullIsNoneTheOwnTypeIsReadAndAnythingElseIsAFormatErrorNamingTheMember)
{
    struct Case {
        const char* document;
        const char* expected;  // the value as text, "none", or the error's message
    };
    const auto read = [](const char* document, auto reader) -> QString {
        const Json value = *json::parse(QByteArray(document));
        try {
            const auto got = reader(value);
            if (!got)
                return QStringLiteral("none");
            if constexpr (std::is_same_v<std::decay_t<decltype(*got)>, QString>)
                return *got;
            else
                return QString::number(qint64(*got));
        } catch (const FormatError& e) {
            return e.message();
        }
    };
    const auto text = [](const Json& v) { return json::textMember(v, "k", "user.info"); };
    const auto integer = [](const Json& v) { return json::integerMember(v, "k", "user.info"); };
    const auto boolean = [](const Json& v) { return json::booleanMember(v, "k"); };
    for (const Case& c : std::initializer_list<Case>{{R"({})", "none"}, {R"({"k":null})", "none"}, {R"({"k":"x"})", "x"},
                                                     {R"({"k":1})", "user.info 'k' must be text"},
                                                     {R"([1])", "user.info 'k' read from a value that is not an object"}})
        EXPECT_EQ(read(c.document, text), QString::fromUtf8(c.expected)) << c.document;
    for (const Case& c : std::initializer_list<Case>{{R"({"k":-5})", "-5"}, {R"({"k":9223372036854775807})", "9223372036854775807"},
                                                     {R"({"k":9223372036854775808})", "user.info 'k' is out of range"},
                                                     {R"({"k":1.5})", "user.info 'k' must be an integer"},
                                                     {R"({"k":"7"})", "user.info 'k' must be an integer"}, {R"({})", "none"}})
        EXPECT_EQ(read(c.document, integer), QString::fromUtf8(c.expected)) << c.document;
    for (const Case& c : std::initializer_list<Case>{{R"({"k":true})", "1"}, {R"({"k":0})", "'k' must be a boolean"},
                                                     {R"({"k":null})", "none"}})
        EXPECT_EQ(read(c.document, boolean), QString::fromUtf8(c.expected)) << c.document;
    const auto required = [](const Json& v) { return std::optional<QString>(json::requiredText(v, "k", "record")); };
    for (const Case& c : std::initializer_list<Case>{{R"({"k":"x"})", "x"}, {R"({})", "record 'k' is required"},
                                                     {R"({"k":null})", "record 'k' is required"},
                                                     {R"({"k":[]})", "record 'k' must be text"}})
        EXPECT_EQ(read(c.document, required), QString::fromUtf8(c.expected)) << c.document;
    EXPECT_EQ(json::integerValue(nullptr, "plan_id"), std::nullopt);
    const Json list = Json::array();
    EXPECT_THROW(json::textValue(&list, "email"), FormatError);
}
