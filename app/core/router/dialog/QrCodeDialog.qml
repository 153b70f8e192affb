import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Dialogs

// The QR code of the data on white with its quiet margin, and the message under it on a strip of
// the same width, centred and cut with an ellipsis. No title and no buttons: a click outside
// closes it. A text too long for a symbol leaves the code out; the message still shows.
ShellDialog {
    id: dialog
    objectName: "qrCodeDialog"
    property string qrData: ""
    property string message: ""
    width: 320
    padding: 0
    topPadding: 0
    bottomPadding: 0

    contentItem: ColumnLayout {
        spacing: 0
        Rectangle {
            objectName: "qrArea"
            color: "white"
            Layout.fillWidth: true
            Layout.preferredHeight: width
            visible: code.valid
            QrCodeView {
                id: code
                objectName: "qrCode"
                anchors.fill: parent
                text: dialog.qrData
            }
        }
        Label {
            objectName: "qrMessage"
            Layout.fillWidth: true
            Layout.margins: 8
            text: dialog.message
            textFormat: Text.PlainText
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            visible: text !== ""
        }
    }
}
