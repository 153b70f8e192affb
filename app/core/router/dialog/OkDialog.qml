import QtQuick
import QtQuick.Controls
import QuarnVPN.Localization

ShellDialog {
    id: dialog
    objectName: "okDialog"
    property string titleText: ""
    property string message: ""
    title: titleText
    contentItem: Label { text: dialog.message; textFormat: Text.PlainText; wrapMode: Text.Wrap }
    footer: DialogButtonBox {
        Button { text: Tr.lookup("common.ok"); flat: true; onClicked: dialog.close() }
    }
}
