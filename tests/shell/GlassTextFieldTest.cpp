// The kit's glass field stands on a plain text input (so the sign-in screen loads no Quick Controls); it
// must look and read as the controls' text field it replaced did. The replaced field is kept here, as it
// was, to draw beside it.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QQmlComponent>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>

namespace {

// The field as it was, on the controls' text field (its leading icon and paddings as the kit had them).
const char* kControlsField = R"(
import QtQuick
import QtQuick.Controls.Basic
import Vabrix.Kit
TextField {
    id: root
    property string label: ""
    property string leadingIcon: ""
    placeholderText: root.label
    color: Theme.text
    placeholderTextColor: Theme.textSecondary
    selectionColor: Theme.colorWithOpacity(Theme.primary, 0.35)
    selectedTextColor: Theme.text
    font.pixelSize: 15
    implicitHeight: 52
    leftPadding: LayoutMirroring.enabled ? 12 : (leadingIcon.length ? 44 : 16)
    rightPadding: LayoutMirroring.enabled ? (leadingIcon.length ? 44 : 16) : 12
    horizontalAlignment: TextInput.AlignLeft
    background: Rectangle {
        radius: 12
        color: Theme.isLightTheme ? "#F3F4F6" : "#0F1014"
        border.width: 1
        border.color: root.activeFocus ? Theme.primary : Theme.outline
        Icon {
            visible: root.leadingIcon.length > 0
            name: root.leadingIcon
            size: 20
            color: Theme.textSecondary
            anchors.verticalCenter: parent.verticalCenter
            anchors.left: parent.left
            anchors.leftMargin: 14
        }
    }
}
)";

struct GlassTextFieldTest : ::testing::Test {
    QQmlEngine engine;
    QTemporaryDir dir;  // the scene and the old field beside it

    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        engine.addImportPath(QStringLiteral("qrc:/"));
        QFile f(dir.filePath(QStringLiteral("OldGlassTextField.qml")));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(kControlsField);
    }

    // A 360 x 72 scene holding one field; the window is kept for the accessibility checks.
    std::unique_ptr<QQuickWindow> window;
    std::unique_ptr<QObject> object;
    QImage grab(const QString& field, bool rtl = false)
    {
        const QString qml = QStringLiteral(R"(
import QtQuick
import Vabrix.Kit
Rectangle {
    width: 360; height: 72; color: "#202028"
    LayoutMirroring.enabled: %1
    LayoutMirroring.childrenInherit: true
    %2
})").arg(rtl ? "true" : "false", field);
        QQmlComponent component(&engine);
        component.setData(qml.toUtf8(), QUrl::fromLocalFile(dir.filePath(QStringLiteral("GlassFieldScene.qml"))));
        EXPECT_TRUE(component.isReady()) << component.errorString().toStdString();
        object.reset(component.create());
        auto* item = qobject_cast<QQuickItem*>(object.get());
        if (!item)
            return {};
        window = std::make_unique<QQuickWindow>();
        window->resize(360, 72);
        item->setParentItem(window->contentItem());
        window->show();
        return window->grabWindow().convertToFormat(QImage::Format_RGB32);
    }
    QQuickItem* named(const char* name) { return object ? object->findChild<QQuickItem*>(QString::fromLatin1(name)) : nullptr; }
};

int differingPixels(const QImage& a, const QImage& b)
{
    if (a.size() != b.size())
        return a.width() * a.height();
    int n = 0;
    for (int y = 0; y < a.height(); ++y)
        for (int x = 0; x < a.width(); ++x) {
            const QRgb p = a.pixel(x, y), q = b.pixel(x, y);
            if (std::abs(qRed(p) - qRed(q)) + std::abs(qGreen(p) - qGreen(q)) + std::abs(qBlue(p) - qBlue(q)) > 24)
                ++n;
        }
    return n;
}

}  // namespace

TEST_F(GlassTextFieldTest, LooksAsTheControlsFieldDid)
{
    struct Case { const char* name; const char* properties; bool rtl; };
    const Case cases[] = {
        {"placeholder with icon", R"(label: "E-mail"; leadingIcon: "email")", false},
        {"text", R"(label: "E-mail"; leadingIcon: "email"; text: "demo@vabrix.test")", false},
        {"password", R"(label: "Password"; leadingIcon: "lock"; text: "secret-1"; echoMode: TextInput.Password; passwordCharacter: "•")", false},
        {"right to left", R"(label: "E-mail"; leadingIcon: "email"; text: "demo@vabrix.test")", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const QString geometry = QStringLiteral("x: 10; y: 10; width: 340; ");
        const QImage before = grab(QStringLiteral("OldGlassTextField { %1%2 }").arg(geometry, c.properties), c.rtl);
        const QImage after = grab(QStringLiteral("GlassTextField { %1%2 }").arg(geometry, c.properties), c.rtl);
        ASSERT_FALSE(before.isNull());
        ASSERT_FALSE(after.isNull());
        EXPECT_LE(differingPixels(before, after), 8);
    }
}

TEST_F(GlassTextFieldTest, ReadsAsANamedEditableTextAndAPasswordHidesItsText)
{
    grab(R"(GlassTextField { objectName: "field"; width: 340; label: "Password"; text: "secret-1"; echoMode: TextInput.Password })");
    QQuickItem* field = named("field");
    ASSERT_TRUE(field);
    // The input inside the field is what a screen reader reaches.
    QQuickItem* input = nullptr;
    for (QQuickItem* child : field->childItems())
        if (child->inherits("QQuickTextInput"))
            input = child;
    ASSERT_TRUE(input);
    QAccessibleInterface* accessible = QAccessible::queryAccessibleInterface(input);
    ASSERT_TRUE(accessible);
    EXPECT_EQ(accessible->role(), QAccessible::EditableText);
    EXPECT_EQ(accessible->text(QAccessible::Name), "Password");
    EXPECT_TRUE(accessible->state().passwordEdit);
    EXPECT_EQ(field->property("text").toString(), "secret-1");
    EXPECT_NE(input->property("displayText").toString(), "secret-1");

    field->setProperty("echoMode", 0);  // TextInput.Normal: the eye shows the password
    EXPECT_FALSE(QAccessible::queryAccessibleInterface(input)->state().passwordEdit);
    EXPECT_EQ(input->property("displayText").toString(), "secret-1");

    // Focus given to the field goes to its input, and typing replaces a selection as in any field.
    field->forceActiveFocus();
    EXPECT_TRUE(input->hasActiveFocus());
    QMetaObject::invokeMethod(field, "selectAll");
    EXPECT_EQ(input->property("selectedText").toString(), "secret-1");
}
