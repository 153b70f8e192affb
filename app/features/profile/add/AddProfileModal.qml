import QtQuick
import QtQuick.Controls
import QtQuick.Layouts
import QuarnVPN.Localization
import QuarnVPN.Dialogs
import QuarnVPN.AddProfile

// The add sheet: the options page (clipboard, manual entry, the free list, help), the manual
// form and, while an add runs, its progress with Cancel. Opened with a text it adds that text
// 200 ms after it is first built; a text from outside the application is confirmed first.
Item {
    id: sheet
    objectName: "addProfileModal"
    property string url: ""
    property bool external: false
    // Asks the sheet's frame to close it.
    signal closeRequested()

    readonly property var notifier: AddProfileServices.notifier
    readonly property bool loading: notifier !== null && notifier.loading
    readonly property alias page: pages.page
    readonly property alias freeShown: freeSwitch.value

    width: parent ? parent.width : 400
    implicitHeight: loading ? progressView.implicitHeight
                            : (pages.page === "manual" ? manualForm.implicitHeight
                                                       : optionsPage.implicitHeight)

    AddProfilePageNotifier { id: pages }
    FreeSwitchNotifier { id: freeSwitch }

    Component.onCompleted: {
        if (notifier) notifier.acquire()
        if (url !== "") addLater.start()
    }
    Component.onDestruction: if (notifier) notifier.release()

    Timer {
        id: addLater
        interval: 200
        onTriggered: {
            if (!sheet.visible || !sheet.notifier || sheet.loading) return
            if (sheet.external) sheet.notifier.addExternal(sheet.url)
            else sheet.notifier.addClipboard(sheet.url)
        }
    }

    Connections {
        target: sheet.notifier
        ignoreUnknownSignals: true
        function onAdded() { Qt.callLater(() => { if (sheet.visible) sheet.closeRequested() }) }
    }

    // The options page.
    ColumnLayout {
        id: optionsPage
        objectName: "addProfileOptions"
        visible: !sheet.loading && pages.page === "options"
        anchors.left: parent.left
        anchors.right: parent.right
        spacing: 0
        readonly property real tileHeight: Math.max(48, (sheet.width - 64) / 3)

        RowLayout {
            Layout.fillWidth: true
            Layout.margins: 16
            spacing: 16
            Repeater {
                model: [
                    { key: "add_from_clipboard_button", text: Tr.lookup("common.clipboard"), icon: "\u2398" },
                    { key: "add_manually_button", text: Tr.lookup("common.manually"), icon: "+" },
                ]
                delegate: Button {
                    objectName: modelData.key
                    Layout.fillWidth: true
                    Layout.preferredHeight: optionsPage.tileHeight
                    flat: true
                    contentItem: ColumnLayout {
                        spacing: 4
                        Label {
                            Layout.alignment: Qt.AlignHCenter
                            text: modelData.icon
                            font.pixelSize: sheet.width < 600 ? 32 : 40
                            textFormat: Text.PlainText
                        }
                        Label {
                            Layout.fillWidth: true
                            Layout.preferredWidth: 1
                            horizontalAlignment: Text.AlignHCenter
                            text: modelData.text
                            elide: Text.ElideRight
                            maximumLineCount: 1
                            textFormat: Text.PlainText
                        }
                    }
                    background: Rectangle {
                        radius: 12
                        color: "transparent"
                        border.width: 1
                        border.color: palette.mid
                    }
                    onClicked: {
                        if (modelData.key === "add_manually_button") {
                            pages.goManual()
                        } else if (sheet.notifier) {
                            sheet.notifier.addClipboard(AddProfileServices.clipboardText())
                        }
                    }
                }
            }
        }

        Loader {
            objectName: "freeList"
            Layout.fillWidth: true
            Layout.preferredHeight: active ? 180 : 20
            active: freeSwitch.value
            sourceComponent: FreeBtns {}
        }

        RowLayout {
            Layout.fillWidth: true
            Layout.leftMargin: 16
            Layout.rightMargin: 16
            Layout.bottomMargin: 8
            Label { text: Tr.lookup("common.free"); textFormat: Text.PlainText }
            Switch {
                objectName: "free"
                checked: freeSwitch.value
                onToggled: freeSwitch.onChange(checked)
            }
            Item { Layout.fillWidth: true }
            Button {
                objectName: "help"
                text: "? " + Tr.lookup("common.help")
                flat: true
                onClicked: DialogNotifier.show("noActiveProfile", {})
            }
        }
    }

    // The manual form, validated when Add is pressed.
    ColumnLayout {
        id: manualForm
        objectName: "addProfileManual"
        visible: !sheet.loading && pages.page === "manual"
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        spacing: 8
        property bool validated: false
        readonly property string nameError: nameField.text.trim() === ""
                                            ? Tr.lookup("pages.profileDetails.form.emptyName") : ""
        readonly property string urlError: !AddProfileServices.isUrl(urlField.text)
                                           ? Tr.lookup("pages.profileDetails.form.invalidUrl") : ""

        RowLayout {
            Layout.fillWidth: true
            Label {
                Layout.fillWidth: true
                text: Tr.lookup("common.manually")
                font.pixelSize: 18
                textFormat: Text.PlainText
            }
            ToolButton { objectName: "manualClose"; text: "\u2715"; onClicked: pages.goOptions() }
        }
        Label { text: Tr.lookup("common.name"); textFormat: Text.PlainText }
        TextField {
            id: nameField
            objectName: "nameField"
            Layout.fillWidth: true
            placeholderText: Tr.lookup("pages.profileDetails.form.nameHint")
        }
        Label {
            objectName: "nameError"
            visible: manualForm.validated && text !== ""
            text: manualForm.nameError
            color: "red"
            textFormat: Text.PlainText
        }
        Label { text: Tr.lookup("common.url"); textFormat: Text.PlainText }
        TextField {
            id: urlField
            objectName: "urlField"
            Layout.fillWidth: true
            placeholderText: Tr.lookup("pages.profileDetails.form.urlHint")
        }
        Label {
            objectName: "urlError"
            visible: manualForm.validated && text !== ""
            text: manualForm.urlError
            color: "red"
            textFormat: Text.PlainText
        }
        Switch {
            id: disableSwitch
            objectName: "disableAutoUpdate"
            text: Tr.lookup("pages.profileDetails.form.disableAutoUpdate")
        }
        ColumnLayout {
            objectName: "intervalSection"
            Layout.fillWidth: true
            clip: true
            Layout.preferredHeight: disableSwitch.checked ? 0 : implicitHeight
            Behavior on Layout.preferredHeight { NumberAnimation { duration: 300; easing.type: Easing.InOutQuad } }
            MenuSeparator { Layout.fillWidth: true }
            RowLayout {
                Layout.fillWidth: true
                Label {
                    Layout.fillWidth: true
                    text: Tr.lookup("pages.profileDetails.form.autoUpdateInterval")
                    textFormat: Text.PlainText
                }
                Label {
                    objectName: "intervalText"
                    text: AddProfileServices.intervalText(Math.round(intervalSlider.value))
                    textFormat: Text.PlainText
                }
            }
            Slider {
                id: intervalSlider
                objectName: "intervalSlider"
                Layout.fillWidth: true
                from: 0
                to: 96
                stepSize: 1
                snapMode: Slider.SnapAlways
                ToolTip.visible: pressed
                ToolTip.text: Math.round(value)
                // The vertical arrows move the focus instead of the value.
                Keys.onUpPressed: event => {
                    const previous = nextItemInFocusChain(false)
                    if (previous) previous.forceActiveFocus()
                    event.accepted = true
                }
                Keys.onDownPressed: event => {
                    const next = nextItemInFocusChain(true)
                    if (next) next.forceActiveFocus()
                    event.accepted = true
                }
            }
        }
        Button {
            objectName: "manualAdd"
            Layout.alignment: Qt.AlignRight
            text: Tr.lookup("common.add")
            onClicked: {
                manualForm.validated = true
                if (manualForm.nameError !== "" || manualForm.urlError !== "" || !sheet.notifier) return
                sheet.notifier.addManual(urlField.text, nameField.text, disableSwitch.checked,
                                         Math.round(intervalSlider.value))
            }
        }
    }

    // The progress of an add.
    ColumnLayout {
        id: progressView
        objectName: "profileLoading"
        visible: sheet.loading
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.margins: 16
        spacing: 12
        Label {
            text: Tr.lookup("pages.profileDetails.form.loading")
            textFormat: Text.PlainText
        }
        ProgressBar { Layout.fillWidth: true; indeterminate: true }
        Button {
            objectName: "addCancel"
            Layout.alignment: Qt.AlignRight
            text: Tr.lookup("common.cancel")
            flat: true
            onClicked: if (sheet.notifier) sheet.notifier.reset()
        }
    }
}
