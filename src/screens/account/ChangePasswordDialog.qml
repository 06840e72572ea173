import QtQuick
import QtQuick.Layouts
import QtQuick.Controls.Basic
import Vabrix.Kit
import Vabrix.Account

// Asks for the current password and a new one (twice), checks them, and changes the password through
// the panel. `done(true)` only after the change succeeded; closing otherwise reports false.
GlassDialog {
    id: root
    objectName: "changePasswordDialog"
    accessibleName: qsTrId("changePasswordTitle")
    property var shell: null
    property bool changed: false
    signal done(bool changed)
    readonly property bool narrow: (parent ? parent.width : 800) < 600
    width: narrow ? (parent ? parent.width - 40 : 360) : Math.min(400, (parent ? parent.width : 480) - 80)
    padding: narrow ? 20 : 24

    onAboutToShow: { changed = false; form.clear(); currentField.forceActiveFocus() }
    onClosed: done(changed)

    ChangePasswordController {
        id: form
        objectName: "changePasswordForm"
        onSucceeded: { root.changed = true; root.close() }
    }

    component PasswordField: ColumnLayout {
        id: field
        property string label: ""
        property string error: ""
        property string fieldName: ""
        // The eye's names for a reader: three eyes in one dialog are told apart by their field.
        property string showName: qsTrId("showPasswordName")
        property string hideName: qsTrId("hidePasswordName")
        property alias text: input.text
        property bool obscured: true
        signal edited(string value)
        spacing: 6
        function forceActiveFocus() { input.forceActiveFocus() }
        Text { Accessible.role: Accessible.StaticText; Accessible.name: text; textFormat: Text.PlainText; text: field.label; font.pixelSize: 13; font.weight: Font.Medium; color: Theme.textSecondary
               Layout.fillWidth: true; horizontalAlignment: Text.AlignLeft }
        GlassTextField {
            id: input
            objectName: field.fieldName
            Layout.fillWidth: true
            label: field.label
            echoMode: field.obscured ? TextInput.Password : TextInput.Normal
            onTextEdited: field.edited(text)
            trailing: TapArea {
                objectName: field.fieldName + "Visibility"
                width: 36; height: 36; radius: 8
                label: field.obscured ? field.showName : field.hideName
                onTapped: field.obscured = !field.obscured
                Icon { anchors.centerIn: parent; name: field.obscured ? "visibility" : "visibility_off"; size: 18
                       color: Theme.textSecondary }
            }
            background: Rectangle {
                radius: 12
                color: Theme.isLightTheme ? "#F3F4F6" : "#0DFFFFFF"
                border.width: 1
                border.color: field.error.length > 0 ? Theme.error : (input.activeFocus ? Theme.primary : Theme.outline)
            }
        }
        Text {
            textFormat: Text.PlainText
            objectName: field.fieldName + "Error"
            visible: field.error.length > 0
            text: field.error
            font.pixelSize: 12
            color: Theme.error
            wrapMode: Text.Wrap
            Layout.fillWidth: true
            horizontalAlignment: Text.AlignLeft
            // Said as it appears, as every error a user must read.
            Accessible.role: Accessible.AlertMessage
            Accessible.name: text
        }
    }

    contentItem: ColumnLayout {
        spacing: 14
        LayoutMirroring.enabled: Qt.application.layoutDirection === Qt.RightToLeft
        LayoutMirroring.childrenInherit: true
        RowLayout {
            Layout.fillWidth: true
            spacing: 12
            GlassIconBox { icon: "key" }
            Text {
                textFormat: Text.PlainText
                Layout.fillWidth: true
                text: qsTrId("changePasswordTitle")
                font.pixelSize: 18; font.weight: Font.Bold
                color: Theme.text
                elide: Text.ElideRight
                horizontalAlignment: Text.AlignLeft
                Accessible.role: Accessible.Heading
                Accessible.name: text
            }
            TapArea {
                objectName: "changePasswordClose"
                width: 32; height: 32; radius: 8
                inkEffects: true
                // Not "Cancel": the dialog's own Cancel button is beside it, and a reader tells them apart.
                label: qsTrId("closeDialog")
                onTapped: root.close()
                Icon { anchors.centerIn: parent; name: "close"; size: 20; color: Theme.textSecondary }
            }
        }
        Rectangle {
            objectName: "changePasswordErrorBox"
            visible: form.submitError.length > 0
            Layout.fillWidth: true
            implicitHeight: errorRow.implicitHeight + 20
            radius: 12
            color: Theme.errorContainer
            border.width: 1
            border.color: Theme.error
            RowLayout {
                id: errorRow
                anchors.fill: parent
                anchors.margins: 10
                spacing: 8
                Icon { name: "error"; size: 18; color: Theme.onErrorContainer }
                Text {
                    Accessible.role: Accessible.AlertMessage
                    Accessible.name: text
                    textFormat: Text.PlainText
                    objectName: "changePasswordError"
                    Layout.fillWidth: true
                    text: form.submitError
                    wrapMode: Text.Wrap
                    font.pixelSize: 13
                    color: Theme.onErrorContainer
                    horizontalAlignment: Text.AlignLeft
                }
            }
        }
        PasswordField {
            id: currentField
            Layout.fillWidth: true
            fieldName: "currentPasswordField"
            label: qsTrId("accountCurrentPassword")
            showName: qsTrId("showCurrentPassword")
            hideName: qsTrId("hideCurrentPassword")
            error: form.currentError
            text: form.currentPassword
            onEdited: value => form.currentPassword = value
        }
        PasswordField {
            Layout.fillWidth: true
            fieldName: "newPasswordField"
            label: qsTrId("newPassword")
            showName: qsTrId("showNewPassword")
            hideName: qsTrId("hideNewPassword")
            error: form.newError
            text: form.newPassword
            onEdited: value => form.newPassword = value
        }
        PasswordField {
            Layout.fillWidth: true
            fieldName: "confirmPasswordField"
            label: qsTrId("confirmPassword")
            showName: qsTrId("showConfirmedPassword")
            hideName: qsTrId("hideConfirmedPassword")
            error: form.confirmError
            text: form.confirmPassword
            onEdited: value => form.confirmPassword = value
        }
        RowLayout {
            Layout.fillWidth: true
            Layout.topMargin: 6
            spacing: 12
            GlassButton {
                objectName: "changePasswordCancel"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                primary: false
                text: qsTrId("cancel")
                onTapped: root.close()
            }
            GlassButton {
                objectName: "changePasswordSubmit"
                Layout.fillWidth: true
                Layout.preferredWidth: 1
                text: qsTrId("confirm")
                busy: form.submitting
                tapEnabled: !form.submitting
                onTapped: form.submit()
            }
        }
    }
}
