import QtQuick
import QtQuick.Controls
import QuarnVPN.Localization

ShellDialog {
    id: dialog
    objectName: "noActiveProfileDialog"
    title: Tr.lookup("dialogs.noActiveProfile.title")
    contentItem: Label {
        text: Tr.lookup("connectionReview.importHint")
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
    }
    footer: DialogButtonBox {
        Button { text: Tr.lookup("common.ok"); flat: true; onClicked: dialog.close() }
    }
}
