import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.JsonEditor

// The JSON editor: a header bar over the tree of rows or the text of the document. Its texts are
// fixed English and it always lays itself out left to right. The owner reads each change from
// `documentChanged` (compact JSON) or, in C++, from the state's callback, and calls `flush` before
// it reads the document for saving.
Rectangle {
    id: root

    property alias initialText: stateModel.initialText
    property alias initiallyOpenKeys: stateModel.initiallyOpenKeys
    property alias changeDelay: stateModel.changeDelay
    property alias searchDelay: stateModel.searchDelay
    // The editors offered, the first shown at the start: "tree" and "text".
    property var offeredEditors: ["tree", "text"]
    property color themeColor: "#3f51b5"
    property color themeTextColor: "white"
    property color secondaryContainerColor: "#dde1ff"
    property color errorContainerColor: "#ffdad6"
    readonly property JsonEditorModel editorState: stateModel
    readonly property alias nodeMenu: nodeMenu
    readonly property alias tree: tree
    readonly property alias textArea: textArea

    signal documentChanged(string json)

    function flush() { stateModel.flush() }

    LayoutMirroring.enabled: false
    LayoutMirroring.childrenInherit: true
    color: "transparent"
    border.color: stateModel.hasError ? "red" : themeColor
    border.width: stateModel.hasError ? 2 : 1

    JsonEditorModel {
        id: stateModel
        onDocumentChanged: json => root.documentChanged(json)
    }
    Component.onCompleted: {
        if (offeredEditors.length > 0) stateModel.editor = offeredEditors[0]
    }

    // The node menu, filled from the state's entries each time it opens.
    Menu {
        id: nodeMenu
        property int row: -1
        function openFor(row, parentItem) {
            while (count > 0) takeItem(0).destroy()
            nodeMenu.row = row
            const entries = stateModel.menuEntries(row)
            for (let i = 0; i < entries.length; ++i) {
                const entry = entries[i]
                const component = entry.kind === "separator" ? separatorComponent
                                : entry.kind === "label" ? labelComponent : entryComponent
                addItem(component.createObject(null, { text: entry.text, value: entry.value }))
            }
            popup(parentItem, 0, parentItem.height)
        }
    }
    Component {
        id: entryComponent
        MenuItem {
            property string value
            height: 30
            onTriggered: stateModel.select(nodeMenu.row, value)
        }
    }
    Component {
        id: labelComponent
        MenuItem {
            property string value
            height: 30
            enabled: false
            icon.name: "list-add"
        }
    }
    Component {
        id: separatorComponent
        MenuSeparator {
            property string text
            property string value
        }
    }

    ColumnLayout {
        anchors.fill: parent
        anchors.margins: root.border.width
        spacing: 0

        Rectangle {
            id: header
            objectName: "header"
            Layout.fillWidth: true
            implicitHeight: 40
            color: root.themeColor

            RowLayout {
                anchors.fill: parent
                anchors.leftMargin: 8
                anchors.rightMargin: 4
                spacing: 2

                Label {
                    text: "Config Editor:  "
                    color: root.themeTextColor
                }
                ToolButton {
                    id: editorSwitch
                    objectName: "editorSwitch"
                    text: stateModel.editor + " \u25BE"
                    ToolTip.text: "Change editor"
                    ToolTip.visible: hovered
                    onClicked: editorMenu.popup(editorSwitch, 0, editorSwitch.height)
                    Menu {
                        id: editorMenu
                        MenuItem {
                            text: "Tree"
                            checkable: true
                            checked: stateModel.editor === "tree"
                            onTriggered: stateModel.editor = "tree"
                        }
                        MenuItem {
                            text: "Text"
                            checkable: true
                            checked: stateModel.editor === "text"
                            onTriggered: stateModel.editor = "text"
                        }
                    }
                }
                Item { Layout.fillWidth: true }
                ToolButton {
                    objectName: "formatButton"
                    visible: stateModel.editor === "text"
                    text: "\u2261"
                    ToolTip.text: "Format"
                    ToolTip.visible: hovered
                    onClicked: stateModel.format()
                }
                Label {
                    objectName: "resultCount"
                    visible: stateModel.editor === "tree" && stateModel.resultCount >= 0
                    text: stateModel.resultCount + " results"
                    color: root.themeTextColor
                }
                Row {
                    visible: stateModel.editor === "tree"
                    spacing: 2
                    Label {
                        anchors.verticalCenter: parent.verticalCenter
                        text: "\u2315"
                        color: root.themeTextColor
                    }
                    TextField {
                        id: searchField
                        objectName: "searchField"
                        width: 100
                        placeholderText: "Search"
                        inputMethodHints: Qt.ImhNoPredictiveText
                        onTextChanged: stateModel.search(text)
                    }
                    ToolButton {
                        objectName: "nextButton"
                        text: "\u2193"
                        ToolTip.text: "Next"
                        ToolTip.visible: hovered
                        onClicked: stateModel.next()
                    }
                    ToolButton {
                        objectName: "previousButton"
                        text: "\u2191"
                        ToolTip.text: "Previous"
                        ToolTip.visible: hovered
                        onClicked: stateModel.previous()
                    }
                }
                ToolButton {
                    objectName: "expandAllButton"
                    visible: stateModel.editor === "tree"
                    text: "\u229E"
                    ToolTip.text: "Expand All"
                    ToolTip.visible: hovered
                    onClicked: stateModel.expandAll()
                }
                ToolButton {
                    objectName: "collapseAllButton"
                    visible: stateModel.editor === "tree"
                    text: "\u229F"
                    ToolTip.text: "Collapse All"
                    ToolTip.visible: hovered
                    onClicked: stateModel.collapseAll()
                }
                ToolButton {
                    objectName: "copyButton"
                    text: "\u2398"
                    ToolTip.text: "Copy"
                    ToolTip.visible: hovered
                    onClicked: stateModel.copyData()
                }
            }
        }
        Rectangle {
            objectName: "errorLine"
            Layout.fillWidth: true
            implicitHeight: 2
            visible: stateModel.hasError
            color: "red"
        }

        ScrollView {
            visible: stateModel.editor === "text"
            Layout.fillWidth: true
            Layout.fillHeight: true
            TextArea {
                id: textArea
                objectName: "textArea"
                text: stateModel.text
                background: null
                wrapMode: TextEdit.NoWrap
                inputMethodHints: Qt.ImhNoPredictiveText
                onTextChanged: if (text !== stateModel.text) stateModel.text = text
            }
        }

        ListView {
            id: tree
            objectName: "tree"
            visible: stateModel.editor === "tree"
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: stateModel
            boundsBehavior: Flickable.StopAtBounds
            flickableDirection: Flickable.HorizontalAndVerticalFlick
            contentWidth: Math.max(width, stateModel.maxIndent + 700)
            reuseItems: true
            ScrollBar.vertical: ScrollBar {}
            ScrollBar.horizontal: ScrollBar {}
            delegate: JsonEditorRow {
                editorState: root.editorState
                nodeMenu: root.nodeMenu
                themeColor: root.themeColor
                secondaryContainerColor: root.secondaryContainerColor
                errorContainerColor: root.errorContainerColor
            }

            // A search result: 150 ms, then 200 ms of easing to its row.
            property real scrollTarget: 0
            Timer {
                id: scrollDelay
                interval: 150
                onTriggered: {
                    const bottom = Math.max(0, tree.contentHeight - tree.height)
                    scrollAnimation.to = tree.originY + Math.max(0, Math.min(tree.scrollTarget, bottom))
                    scrollAnimation.restart()
                }
            }
            NumberAnimation {
                id: scrollAnimation
                target: tree
                property: "contentY"
                duration: 200
                easing.type: Easing.InOutQuad
            }
            Connections {
                target: stateModel
                function onScrollRequested(y) {
                    tree.scrollTarget = y
                    scrollDelay.restart()
                }
            }
        }
    }
}
