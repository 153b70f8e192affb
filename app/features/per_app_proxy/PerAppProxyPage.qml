import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.PerAppProxy

// The per-app proxy page: the installed applications with the boxes of the current mode's
// list, the mode chooser, search, the system-applications chip, the menu and the automatic
// selection button. Its state lives in PerAppProxyPageModel; the page only lays it out.
Page {
    id: page
    objectName: "perAppProxyPage"

    readonly property var model: PerAppProxyPageModel
    property bool searching: false
    signal closed()

    function t(key) { return model.text(key) }
    function modeMessage(mode) {
        return t(["pages.settings.routing.perAppProxy.modes.allMsg",
                  "pages.settings.routing.perAppProxy.modes.proxyMsg",
                  "pages.settings.routing.perAppProxy.modes.bypassMsg"][mode])
    }

    Connections {
        target: page.model
        function onCloseRequested() { page.closed() }
        function onShownChanged() { list.positionViewAtBeginning() }
    }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            ToolButton {
                objectName: "closeSearchButton"
                visible: page.searching
                text: "\u2715"
                onClicked: { searchField.clear(); page.model.searchText = ""; page.searching = false }
            }
            TextField {
                id: searchField
                objectName: "searchField"
                visible: page.searching
                focus: page.searching
                Layout.fillWidth: true
                background: null
                placeholderText: page.t("common.search") + "..."
                onTextChanged: page.model.searchText = text
            }
            Label {
                visible: !page.searching
                Layout.fillWidth: true
                elide: Text.ElideRight
                text: page.t("pages.settings.routing.perAppProxy.title")
            }
            ToolButton {
                objectName: "searchButton"
                visible: !page.searching
                text: "\u2315"
                onClicked: page.searching = true
            }
            BusyIndicator {
                visible: page.model.busy
                running: visible
                implicitWidth: 32; implicitHeight: 32
            }
            ToolButton {
                objectName: "menuButton"
                visible: !page.model.busy
                text: "\u22ee"
                onClicked: menu.opened ? menu.close() : menu.open()
                Menu {
                    id: menu
                    Menu {
                        title: page.t("common.import")
                        MenuItem {
                            text: page.t("pages.settings.routing.perAppProxy.options.import.clipboard")
                            onTriggered: page.model.importClipboard()
                        }
                        MenuItem {
                            text: page.t("pages.settings.routing.perAppProxy.options.import.file")
                            onTriggered: page.model.importFile()
                        }
                    }
                    Menu {
                        title: page.t("common.export")
                        MenuItem {
                            text: page.t("pages.settings.routing.perAppProxy.options.export.clipboard")
                            onTriggered: page.model.exportClipboard()
                        }
                        MenuItem {
                            text: page.t("pages.settings.routing.perAppProxy.options.export.file")
                            onTriggered: page.model.exportFile()
                        }
                    }
                    MenuItem {
                        objectName: "shareToAllItem"
                        visible: !page.model.regionIsOther
                        height: visible ? implicitHeight : 0
                        text: page.t("pages.settings.routing.perAppProxy.options.shareToAll")
                        onTriggered: page.model.shareToAll()
                    }
                    MenuSeparator {}
                    MenuItem {
                        text: page.t("pages.settings.routing.perAppProxy.options.clearAllSelections")
                        onTriggered: page.model.clearAllSelections()
                    }
                }
            }
        }
    }

    ColumnLayout {
        anchors.fill: parent
        spacing: 0

        Flickable {
            Layout.fillWidth: true
            Layout.preferredHeight: 48
            contentWidth: strip.implicitWidth
            flickableDirection: Flickable.HorizontalFlick
            clip: true
            RowLayout {
                id: strip
                height: parent.height
                Button {
                    id: modeChooser
                    objectName: "modeChooser"
                    flat: false
                    text: [ "", page.t("pages.settings.routing.perAppProxy.modes.proxy"),
                            page.t("pages.settings.routing.perAppProxy.modes.bypass") ][page.model.mode]
                          + " \u25be"
                    ToolTip.visible: hovered
                    ToolTip.text: page.modeMessage(page.model.mode)
                    onClicked: modeMenu.open()
                    // A plain popup of the three modes (the style's menu draws check and arrow
                    // images the rows do not need).
                    Popup {
                        id: modeMenu
                        objectName: "modeMenu"
                        y: modeChooser.height
                        padding: 0
                        Column {
                            Repeater {
                                model: 3
                                ItemDelegate {
                                    objectName: "mode_" + index
                                    width: 280
                                    font.bold: page.model.mode === index
                                    text: page.modeMessage(index)
                                    onClicked: { modeMenu.close(); page.model.chooseMode(index) }
                                }
                            }
                        }
                    }
                }
                Button {
                    objectName: "hideSystemApps"
                    checkable: true
                    checked: page.model.hideSystemApps
                    text: page.t("pages.settings.routing.perAppProxy.hideSysApps")
                    onToggled: page.model.hideSystemApps = checked
                }
            }
        }

        BusyIndicator {
            objectName: "loadingIndicator"
            visible: page.model.loading
            running: visible
            Layout.alignment: Qt.AlignHCenter
        }

        ListView {
            id: list
            objectName: "appList"
            visible: !page.model.loading
            Layout.fillWidth: true
            Layout.fillHeight: true
            clip: true
            model: page.model
            delegate: ItemDelegate {
                objectName: "row_" + model.packageName
                width: ListView.view.width
                onClicked: page.model.tap(model.packageName)
                contentItem: RowLayout {
                    // The icon, when the entry names one by path (theme names need the desktop's
                    // icon theme, which the page does not load).
                    Loader {
                        active: model.appIcon.startsWith("/")
                        visible: active
                        Layout.preferredWidth: 48; Layout.preferredHeight: 48
                        sourceComponent: Image {
                            source: "file://" + model.appIcon
                            sourceSize.width: 48; sourceSize.height: 48
                        }
                    }
                    ColumnLayout {
                        Layout.fillWidth: true
                        RowLayout {
                            Label {
                                text: model.displayName
                                elide: Text.ElideRight
                                Layout.fillWidth: true
                            }
                            Rectangle {
                                visible: model.forceDeselected
                                width: 6; height: 6; radius: 3
                                color: "red"
                            }
                        }
                        Label {
                            text: model.packageName
                            elide: Text.ElideRight
                            opacity: 0.7
                            Layout.fillWidth: true
                        }
                    }
                    // The three-state box: unchecked, checked or mixed (Qt.CheckState); a tap
                    // goes to the list's toggle, which decides the next state.
                    Rectangle {
                        objectName: "box_" + model.packageName
                        readonly property int checkState: model.boxState
                        implicitWidth: 20; implicitHeight: 20
                        radius: 3
                        border.width: 1
                        Rectangle {
                            anchors.centerIn: parent
                            visible: parent.checkState !== Qt.Unchecked
                            width: 12
                            height: parent.checkState === Qt.Checked ? 12 : 3
                            color: "black"
                        }
                        TapHandler { onTapped: page.model.tap(model.packageName) }
                    }
                }
            }
        }
    }

    RoundButton {
        objectName: "scrollTopButton"
        visible: list.contentY > 300
        anchors { right: parent.right; bottom: parent.bottom; margins: 16 }
        text: "\u2191"
        onClicked: scrollBack.start()
        NumberAnimation {
            id: scrollBack
            target: list; property: "contentY"; to: 0; duration: 500
            easing.type: Easing.OutCubic
        }
    }

    Button {
        objectName: "autoSelectionButton"
        visible: list.contentY <= 300 && !page.model.regionIsOther
        anchors { right: parent.right; bottom: parent.bottom; margins: 16 }
        text: (page.model.autoSelectionOn ? "\u25c9 " : "\u25cb ")
              + page.t("pages.settings.routing.perAppProxy.autoSelection.title")
        onClicked: if (page.model.mode !== 0) sheet.open()
    }

    AutoAppsSelectionModal {
        id: sheet
        model: page.model
    }
}
