import QtQuick
import Vabrix.Kit

// TUN mode without administrator rights: offers a restart through the system's elevation prompt. The
// texts come with the request (the connection control words them in the interface language).
GlassConfirmDialog {
    objectName: "adminRequiredDialog"
    icon: "admin_panel_settings"
    // The shell's request this dialog answers.
    property int requestId: 0
}
