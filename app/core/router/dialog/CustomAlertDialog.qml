import QtQuick
import QtQuick.Controls
import QuarnVPN.Localization

// An alert of an error pair: title and content as the service redacted them; the content
// scrolls and is always laid out left to right.
ShellDialog {
    id: dialog
    objectName: "customAlertDialog"
    property string titleText: ""
    property string message: ""
    title: titleText

    contentItem: ScrollView {
        implicitHeight: Math.min(body.implicitHeight, 320)
        clip: true
        Label {
            id: body
            objectName: "alertBody"
            width: dialog.availableWidth
            text: dialog.message
            textFormat: Text.PlainText
            wrapMode: Text.Wrap
            LayoutMirroring.enabled: false
            horizontalAlignment: Text.AlignLeft
        }
    }
    footer: DialogButtonBox {
        Button {
            objectName: "alertOk"
            text: Tr.lookup("common.ok")
            flat: true
            onClicked: dialog.close()
        }
    }
}
