import QtQuick
import Vabrix.Kit

// The authentication gate's confirmation question (a quick-login link from outside), asked in the root
// window. Made by the root window with the first question only: the dialog brings in the controls, which
// nothing else on the way to the first frame needs.
GlassConfirmDialog {
    id: root
    objectName: "confirmDialog"
    property var authGate: null
    title: root.authGate ? root.authGate.confirmationTitle : ""
    message: root.authGate ? root.authGate.confirmationText : ""
    onAnswered: function(result) {
        if (root.authGate && root.authGate.confirmationPending)
            root.authGate.answerConfirmation(result === true)
    }
}
