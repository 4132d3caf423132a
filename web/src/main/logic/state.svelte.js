// The main page's one reactive record. Views read these fields and change them only through the
// page's operations (or, for a setting, by editing the field and calling `saveSettings`).
//
// `lines` and `jobs` are raw lists: every change replaces the list with a copy, so appending one
// line to a long transcript costs one array copy instead of proxying every row.

export class PageState {
  view = $state('listen');
  devices = $state.raw([]);
  device = $state('');
  lang = $state('auto');
  status = $state('starting');
  error = $state(null);
  notice = $state(null);
  level = $state(0);

  lines = $state.raw([]);
  current = $state('');
  speakerBySeq = $state({});
  speakerNames = $state({});
  speakerLabels = $state(false);
  diarAvailable = $state(false);

  jobs = $state.raw([]);
  dragOver = $state(false);

  modelPath = $state('');
  hotkey = $state('');
  hotkeyError = $state(null); // the back end's text while the saved hot key could not be registered
  hotkeySaving = $state(0); // saves of the hot-key field not answered yet
  hotkeyHeld = $state(null); // the key the back end has registered, as it registered it; null: none or not known
  hotkeySaveError = $state(null); // why the last save failed, when it failed before reaching the hot key
  hotkeyMode = $state('toggle');
  injection = $state('type');
  customWords = $state('');
  gpu = $state(true);
  muteWhileListening = $state(false);
  dictationIndicator = $state(true);
  analyticsOn = $state(true);
  onboarded = $state(true);
  autoDeleteDays = $state(0);

  engine = $state(null);
  settingsNote = $state('');
  models = $state.raw([]);
  downloading = $state(null);
  dlReceived = $state(0);
  dlTotal = $state(0);
  autostart = $state(false);
  tierIdx = $state(3);
  wantQuant = $state(null);
  update = $state(null);
  updateDismissed = $state(false);
  updateError = $state(null); // why the last press of an update's download button opened nothing
  ai = $state({
    engine: false,
    translate: false,
    assistant: false,
    translateModel: false,
    assistantModel: false,
  });
  aiModels = $state.raw([]);
  dlQueue = $state([]);
  llmState = $state('');

  translateLang = $state('');
  translatePerSentence = $state(true);
  translations = $state({});
  liveSummary = $state('');
  liveSummarizing = $state(false);

  subtitles = $state(false);
  overlayPinned = $state(false);
  autoListen = $state(false);
  listenStarting = $state(false); // a "start_listening" is on its way: the Listen button waits
  linePanel = $state(null);
  panelLang = $state('es');
  copiedIdx = $state(null);

  sessionKind = $state(null);
  sessionStart = $state(null);
  sessionEndAt = $state(null);
  sessionSource = $state('');
  sessionWords = $state(0);
  libSessionId = $state(null);
  showOnboarding = $state(false);
  libraryStamp = $state(0);
}
