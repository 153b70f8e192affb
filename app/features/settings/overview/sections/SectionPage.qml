import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Localization

// The frame of a section screen: its title bar and a scrolling column of rows.
Page {
    id: page
    property var params: ({})
    property string titleText
    default property alias rows: column.data

    header: ToolBar {
        Label {
            anchors.fill: parent
            leftPadding: 16
            verticalAlignment: Text.AlignVCenter
            text: page.titleText
            textFormat: Text.PlainText
            font.pixelSize: 20
        }
    }

    Flickable {
        anchors.fill: parent
        contentHeight: column.implicitHeight
        clip: true
        ScrollBar.vertical: ScrollBar {}
        Column {
            id: column
            width: parent.width
        }
    }
}
