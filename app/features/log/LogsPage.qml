import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QtQml.Models
import QuarnVPN.Common
import QuarnVPN.Localization
import QuarnVPN.Log

// The core's log lines, newest at the bottom, under a pinned header with the text and level
// filters; pause or resume, clear, and the menu that opens the logs' folder.
Page {
    id: page

    readonly property var texts: Tr.root
    property alias model: logsModel

    LogsPageModel { id: logsModel }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            Label {
                objectName: "pageTitle"
                Layout.fillWidth: true
                leftPadding: 16
                text: page.texts.pages.logs.title
                textFormat: Text.PlainText
                font.pixelSize: 20
            }
            ToolButton {
                objectName: "pauseButton"
                text: logsModel.paused ? "\u25B6" : "\u23F8"
                ToolTip.visible: hovered
                ToolTip.text: logsModel.paused ? page.texts.common.resume : page.texts.common.pause
                onClicked: logsModel.paused ? logsModel.resume() : logsModel.pause()
            }
            ToolButton {
                objectName: "clearButton"
                text: "\u2715"
                ToolTip.visible: hovered
                ToolTip.text: page.texts.common.clear
                onClicked: logsModel.clear()
            }
            ToolButton {
                objectName: "menuButton"
                text: "\u22EE"
                onClicked: shareMenu.open()
                Menu {
                    id: shareMenu
                    MenuItem {
                        objectName: "shareCoreLogs"
                        text: page.texts.pages.logs.shareCoreLogs
                        onTriggered: logsModel.shareCoreLogs()
                    }
                    MenuItem {
                        objectName: "shareAppLogs"
                        text: page.texts.pages.logs.shareAppLogs
                        onTriggered: logsModel.shareAppLogs()
                    }
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        // The filter header stays in place while the list scrolls.
        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 8
            TextField {
                id: filterField
                objectName: "filterField"
                Layout.fillWidth: true
                placeholderText: page.texts.common.filter
                // Starts as the kept filter; afterwards the field leads and the state follows.
                Component.onCompleted: text = logsModel.filter
                onTextEdited: logsModel.filterMessage(text)
            }
            // The level drop-down: "All", then the level choices by name.
            Button {
                id: levelBox
                objectName: "levelBox"
                property alias menu: levelMenu
                readonly property var entries: [page.texts.common.all].concat(logsModel.levelChoices)
                text: entries[logsModel.levelIndex] + " \u25BE"
                flat: true
                onClicked: levelMenu.open()
                Menu {
                    id: levelMenu
                    objectName: "levelMenu"
                    y: levelBox.height
                    Instantiator {
                        model: levelBox.entries
                        delegate: MenuItem {
                            text: modelData
                            checkable: true
                            checked: index === logsModel.levelIndex
                            onTriggered: logsModel.filterLevel(index)
                        }
                        onObjectAdded: (index, object) => levelMenu.insertItem(index, object)
                        onObjectRemoved: (index, object) => levelMenu.removeItem(object)
                    }
                }
            }
        }

        Loader {
            Layout.fillWidth: true
            Layout.fillHeight: true
            sourceComponent: logsModel.status === "data" ? listComponent
                           : logsModel.status === "error" ? errorComponent : loadingComponent
        }
    }

    Component {
        id: listComponent
        ListView {
            objectName: "logList"
            clip: true
            model: logsModel
            // The first entry, the newest, sits at the bottom.
            verticalLayoutDirection: ListView.BottomToTop
            spacing: 0
            delegate: Column {
                width: ListView.view.width
                Rectangle {
                    visible: index > 0
                    x: 16
                    width: parent.width - 32
                    height: 4
                    color: "transparent"
                    Rectangle { anchors.centerIn: parent; width: parent.width; height: 1; color: "#33888888" }
                }
                Item {
                    width: parent.width
                    height: entry.implicitHeight + 8
                    ColumnLayout {
                        id: entry
                        x: 16
                        y: 4
                        width: parent.width - 32
                        RowLayout {
                            Layout.fillWidth: true
                            Label {
                                objectName: "levelLabel"
                                text: model.level
                                color: model.levelColor
                                font.pixelSize: 12
                                font.weight: Font.Medium
                            }
                            Item { Layout.fillWidth: true }
                            Label { text: model.time; font.pixelSize: 11 }
                        }
                        Label {
                            objectName: "entryText"
                            Layout.fillWidth: true
                            text: model.text
                            textFormat: Text.PlainText
                            wrapMode: Text.Wrap
                            font.pixelSize: 12
                        }
                    }
                }
            }
        }
    }
    Component {
        id: errorComponent
        SliverErrorBodyPlaceholder { errorText: logsModel.errorText }
    }
    Component {
        id: loadingComponent
        SliverLoadingBodyPlaceholder {}
    }
}
