import QtQuick
import QtQuick.Controls
import QuarnVPN.Localization

ShellDialog {
    id: dialog
    objectName: "confirmationDialog"
    property string titleText: ""
    property string message: ""
    property string positiveBtnTxt: ""
    title: titleText
    contentItem: Label { text: dialog.message; textFormat: Text.PlainText; wrapMode: Text.Wrap }
    footer: DialogButtonBox {
        Button {
            objectName: "confirmationCancel"
            text: Tr.lookup("common.cancel")
            flat: true
            onClicked: dialog.closeWith(false)
        }
        Button {
            objectName: "confirmationPositive"
            text: dialog.positiveBtnTxt !== "" ? dialog.positiveBtnTxt : Tr.lookup("common.ok")
            flat: true
            onClicked: dialog.closeWith(true)
        }
    }
}
