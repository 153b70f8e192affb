import QtQuick
import QtQuick.Controls
import QuarnVPN.Dialogs
import QuarnVPN.Localization
import QuarnVPN.Proxy

// A server's information: its shown tag as selectable text over its information panel, with one
// "Close" button. `outboundInfo` is {title, rows, mapUrl}.
ShellDialog {
    id: dialog
    objectName: "proxyInfoDialog"
    property var outboundInfo: ({})

    header: TextEdit {
        objectName: "proxyInfoTitle"
        padding: 24
        readOnly: true
        selectByMouse: true
        textFormat: TextEdit.PlainText
        text: dialog.outboundInfo.title || ""
        font.pixelSize: 20
        font.family: "Emoji"
        color: dialog.palette.text
    }
    contentItem: OutboundInfoWidget {
        implicitHeight: Math.min(420, contentHeight)
        rows: dialog.outboundInfo.rows || []
        mapUrl: dialog.outboundInfo.mapUrl || ""
    }
    footer: DialogButtonBox {
        Button {
            objectName: "proxyInfoClose"
            text: Tr.root.common.close
            flat: true
            onClicked: dialog.close()
        }
    }
}
