import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Localization
import QuarnVPN.Proxy

// The main selector's servers as a grid of tiles under a bar with the sort menu; the floating
// button runs a delay test of the group. A tap selects a server, a long press opens its
// information.
Page {
    id: page

    readonly property var texts: Tr.root
    property alias model: proxiesModel

    ProxiesPageModel { id: proxiesModel }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            Label {
                objectName: "pageTitle"
                Layout.fillWidth: true
                leftPadding: 16
                text: page.texts.pages.proxies.title
                textFormat: Text.PlainText
                font.pixelSize: 20
            }
            ToolButton {
                objectName: "sortButton"
                text: "\u21C5"
                ToolTip.visible: hovered
                ToolTip.text: page.texts.pages.proxies.sort
                onClicked: sortMenu.open()
                Menu {
                    id: sortMenu
                    objectName: "sortMenu"
                    Instantiator {
                        model: proxiesModel.sortChoices
                        delegate: MenuItem {
                            required property int index
                            required property string modelData
                            text: modelData
                            checkable: true
                            checked: index === proxiesModel.sortIndex
                            onTriggered: proxiesModel.setSort(index)
                        }
                        onObjectAdded: (index, object) => sortMenu.insertItem(index, object)
                        onObjectRemoved: (index, object) => sortMenu.removeItem(object)
                    }
                }
            }
        }
    }

    BusyIndicator {
        objectName: "loadingIndicator"
        anchors.centerIn: parent
        visible: proxiesModel.status === "loading"
        running: visible
    }
    Label {
        objectName: "stateText"
        anchors.centerIn: parent
        visible: proxiesModel.status === "error" || proxiesModel.status === "empty"
        text: proxiesModel.status === "error" ? proxiesModel.errorText
                                              : page.texts.pages.proxies.empty
        textFormat: Text.PlainText
    }

    GridView {
        id: grid
        objectName: "proxyGrid"
        anchors.fill: parent
        anchors.margins: 4
        visible: proxiesModel.status === "data"
        clip: true
        readonly property int columns: ProxyVisuals.columns(width)
        cellWidth: width / columns
        cellHeight: 76
        model: proxiesModel.proxies
        reuseItems: true
        // Room below the last row, so that the floating button covers no tile.
        footer: Item { width: grid.width; height: 88 }
        delegate: Item {
            id: cell
            required property string tag
            required property string title
            required property string type
            required property string subtitle
            required property string delayText
            required property int delayLevel
            required property string flag
            required property string organisation
            required property bool isGroup
            required property bool selected
            width: grid.cellWidth
            height: grid.cellHeight
            ProxyTile {
                anchors.fill: parent
                anchors.margins: 4
                tag: cell.tag
                title: cell.title
                type: cell.type
                subtitle: cell.subtitle
                delayText: cell.delayText
                delayLevel: cell.delayLevel
                flag: cell.flag
                organisation: cell.organisation
                isGroup: cell.isGroup
                selected: cell.selected
                onTapped: proxiesModel.select(cell.tag)
                onLongPressed: proxiesModel.showInfo(cell.tag)
            }
        }
    }

    RoundButton {
        objectName: "testDelayButton"
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        anchors.margins: 16
        width: 56
        height: 56
        text: "\u26A1"
        font.pixelSize: 22
        ToolTip.visible: hovered
        ToolTip.text: page.texts.pages.proxies.testDelay
        onClicked: proxiesModel.testDelay()
    }
}
