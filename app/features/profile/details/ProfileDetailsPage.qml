import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Localization
import QuarnVPN.JsonEditor
import QuarnVPN.ProfileDetails

// One profile's details: its name, for a subscription the URL, the automatic updates and the
// usage, and its proxies in the JSON editor. Save flushes the editor, checks the name and stores;
// a stored profile closes the page (`closeRequested`). Texts from profiles are plain text.
Page {
    id: page
    required property ProfileDetailsNotifier notifier
    // Whether the content was JSON when the profile loaded: the editor kind stays for the visit.
    property bool startedAsJson: false
    // The content the editor starts from; the editor owns the text afterwards.
    property string loadedContent
    property bool nameChecked: false
    signal closeRequested()

    title: Tr.lookup("pages.profileDetails.title")

    function submit() {
        if (editorLoader.item && editorLoader.item.flush) editorLoader.item.flush()
        page.nameChecked = true
        if (nameField.text.length === 0) return
        page.notifier.save()
    }

    Connections {
        target: page.notifier
        function onStateChanged() { page.takeLoaded() }
        function onSaved(stored) { if (stored) page.closeRequested() }
    }
    Component.onCompleted: takeLoaded()
    function takeLoaded() {
        if (notifier.status !== "loaded" || editorLoader.active) return
        startedAsJson = notifier.contentIsJson
        loadedContent = notifier.content
        editorLoader.active = true
    }

    header: ToolBar {
        RowLayout {
            anchors.fill: parent
            Label { text: page.title; Layout.fillWidth: true; leftPadding: 12 }
            Button {
                objectName: "saveButton"
                visible: page.notifier.status === "loaded"
                text: "\u2713 " + Tr.lookup("common.save")
                enabled: page.notifier.canSave
                onClicked: page.submit()
            }
        }
    }

    BusyIndicator {
        objectName: "loadingIndicator"
        anchors.centerIn: parent
        visible: page.notifier.status === "loading"
        running: visible
    }

    ColumnLayout {
        objectName: "failedView"
        anchors.centerIn: parent
        visible: page.notifier.status === "failed"
        Label { text: "\u26a0"; Layout.alignment: Qt.AlignHCenter; textFormat: Text.PlainText }
        Label {
            objectName: "errorText"
            text: page.notifier.errorText
            textFormat: Text.PlainText
            Layout.alignment: Qt.AlignHCenter
        }
    }

    ScrollView {
        id: scroll
        anchors.fill: parent
        visible: page.notifier.status === "loaded"
        contentWidth: availableWidth

        ColumnLayout {
            width: scroll.availableWidth
            spacing: 8

            TextField {
                id: nameField
                objectName: "nameField"
                Layout.fillWidth: true
                Layout.margins: 12
                placeholderText: Tr.lookup("pages.profileDetails.form.nameHint")
                text: page.notifier.name
                onTextEdited: page.notifier.setName(text)
                Accessible.name: Tr.lookup("common.name")
            }
            Label {
                objectName: "nameError"
                visible: page.nameChecked && nameField.text.length === 0
                text: Tr.lookup("pages.profileDetails.form.emptyName")
                textFormat: Text.PlainText
                color: "#b3261e"
                Layout.leftMargin: 12
            }

            ColumnLayout {
                objectName: "urlSection"
                visible: page.notifier.remote
                Layout.fillWidth: true
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Label { text: Tr.lookup("common.url"); elide: Text.ElideRight; Layout.fillWidth: true }
                TextEdit {
                    objectName: "urlText"
                    text: page.notifier.url
                    readOnly: true
                    selectByMouse: true
                    textFormat: TextEdit.PlainText
                    wrapMode: TextEdit.WrapAnywhere
                    Layout.fillWidth: true
                }
            }
            MenuSeparator { Layout.fillWidth: true }

            ColumnLayout {
                objectName: "autoUpdateSection"
                visible: page.notifier.remote
                Layout.fillWidth: true
                Switch {
                    objectName: "disableAutoUpdate"
                    text: Tr.lookup("pages.profileDetails.form.disableAutoUpdate")
                    checked: page.notifier.autoUpdateDisabled
                    onToggled: page.notifier.setAutoUpdateDisabled(checked)
                    Layout.fillWidth: true
                }
                Item {
                    objectName: "intervalSection"
                    clip: true
                    Layout.fillWidth: true
                    Layout.preferredHeight: page.notifier.autoUpdateDisabled ? 0 : intervalColumn.implicitHeight
                    Behavior on Layout.preferredHeight {
                        NumberAnimation { duration: 300; easing.type: Easing.InOutQuad }
                    }
                    ColumnLayout {
                        id: intervalColumn
                        width: parent.width
                        MenuSeparator { Layout.fillWidth: true }
                        RowLayout {
                            Layout.leftMargin: 12
                            Layout.rightMargin: 12
                            Label { text: Tr.lookup("pages.profileDetails.form.autoUpdateInterval"); Layout.fillWidth: true }
                            Label { objectName: "intervalText"; text: page.notifier.intervalText }
                        }
                        Slider {
                            objectName: "intervalSlider"
                            Layout.fillWidth: true
                            from: 0
                            to: 96
                            stepSize: 1
                            snapMode: Slider.SnapAlways
                            value: page.notifier.sliderHours
                            onMoved: page.notifier.setIntervalHours(Math.floor(value))
                            ToolTip.visible: pressed
                            ToolTip.text: String(page.notifier.intervalHours)
                            // The vertical arrows move the focus and leave the interval alone.
                            Keys.onUpPressed: (event) => {
                                nextItemInFocusChain(false).forceActiveFocus()
                                event.accepted = true
                            }
                            Keys.onDownPressed: (event) => {
                                nextItemInFocusChain(true).forceActiveFocus()
                                event.accepted = true
                            }
                        }
                    }
                }
                MenuSeparator { Layout.fillWidth: true }
            }

            RowLayout {
                Layout.leftMargin: 12
                Layout.rightMargin: 12
                Label { text: Tr.lookup("pages.profileDetails.lastUpdate"); Layout.fillWidth: true }
                Label { objectName: "lastUpdate"; text: page.notifier.lastUpdate }
            }

            ColumnLayout {
                objectName: "usageBlock"
                visible: page.notifier.remote && page.notifier.hasUsage
                Layout.leftMargin: 12
                MenuSeparator { Layout.fillWidth: true }
                Label {
                    objectName: "usageAmounts"
                    font.pixelSize: 12
                    textFormat: Text.PlainText
                    text: page.notifier.usage.length < 4 ? ""
                        : "\u2191 " + page.notifier.usage[0] + "     \u2193 " + page.notifier.usage[1]
                          + "     \u03a3 " + page.notifier.usage[2]
                    Accessible.name: Tr.lookup("components.subscriptionInfo.upload")
                }
                Label {
                    objectName: "usageExpiry"
                    font.pixelSize: 12
                    textFormat: Text.PlainText
                    text: page.notifier.usage.length < 4 ? "" : "\u23f1 " + page.notifier.usage[3]
                    Accessible.name: Tr.lookup("components.subscriptionInfo.expireDate")
                }
            }
            MenuSeparator { Layout.fillWidth: true }

            Item {
                Layout.fillWidth: true
                Layout.preferredHeight: (page.Window.height > 0 ? page.Window.height : page.height) * 0.7
                Loader {
                    id: editorLoader
                    objectName: "editorLoader"
                    anchors.fill: parent
                    active: false
                    sourceComponent: page.startedAsJson ? jsonComponent : plainComponent
                }
            }
        }
    }

    Component {
        id: jsonComponent
        JsonEditor {
            objectName: "jsonEditor"
            initialText: page.loadedContent
            initiallyOpenKeys: ["outbounds", "endpoints"]
            changeDelay: 500
            searchDelay: 500
            offeredEditors: ["tree", "text"]
            onDocumentChanged: (json) => page.notifier.setEditedJson(json)
        }
    }
    Component {
        id: plainComponent
        ScrollView {
            // Starts with the current content, so that a keystroke edits it rather than
            // replacing the whole configuration.
            TextArea {
                objectName: "plainEditor"
                Component.onCompleted: text = page.loadedContent
                textFormat: TextEdit.PlainText
                verticalAlignment: TextEdit.AlignTop
                background: null
                onTextChanged: if (text !== page.loadedContent || page.notifier.canSave) page.notifier.setContent(text)
            }
        }
    }
}
