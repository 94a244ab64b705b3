// Runs one scenario against the real start page in a headless browser. Loaded before the page's
// own script: it installs a global script object with canned answers (or none), records every
// command call, and after the page has loaded runs the scenario's checks. The outcome is written
// into <pre id="test-result"> as "PASS ..." / "FAIL ..." lines and a final "ALL-DONE".
(function () {
  'use strict';
  const scenarioName = new URLSearchParams(window.location.search).get('scenario');
  const calls = [];
  const results = [];

  const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
  const later = (value, ms) => sleep(ms).then(() => value);
  const laterReject = (reason, ms) => sleep(ms).then(() => Promise.reject(reason));

  function installBridge(handlers) {
    window.belvanto = {
      invoke(name, args) {
        calls.push({ name, args });
        const handler = handlers[name];
        if (!handler) return Promise.reject(`Command ${name} not found`);
        try {
          return Promise.resolve(handler(args));
        } catch (reason) {
          return Promise.reject(reason);
        }
      },
    };
  }

  const t = {
    eq(actual, expected, label) {
      const ok = Object.is(actual, expected) || JSON.stringify(actual) === JSON.stringify(expected);
      results.push(ok ? `PASS ${label}` : `FAIL ${label}: got ${JSON.stringify(actual)}, want ${JSON.stringify(expected)}`);
    },
    ok(condition, label) {
      results.push(condition ? `PASS ${label}` : `FAIL ${label}`);
    },
  };

  const $ = (selector) => document.querySelector(selector);
  const $$ = (selector) => Array.from(document.querySelectorAll(selector));
  const callsOf = (name) => calls.filter((c) => c.name === name);
  const row = (id) => $$('.tenant-row').find((r) => r.dataset.tenantId === id);

  const LONG_NAME = 'Steuerberatungsgesellschaft'.repeat(12).slice(0, 300);
  const LONG_WORDS = Array.from({ length: 60 }, (_, i) => `Wort${i}`).join(' ').padEnd(300, 'x').slice(0, 300);
  const MARKUP_NAME = '<b>fett</b><img src=x onerror="window.__injected=1">';
  const tenants = [
    { id: 'M1', name: 'Erster Mandant', color: '#005EA8', logo: null },
    { id: 'M2', name: 'Zweiter', color: '#AA3300', logo: null },
  ];
  const view = (extra) => Object.assign({
    selectionRequired: true,
    tenants,
    message: null,
    creationTarget: null,
    creationResume: false,
    refreshTarget: null,
    refreshError: null,
    canEditMetadata: true,
  }, extra);

  let running = [];
  let openPollGate;
  const pollGate = new Promise((resolve) => { openPollGate = resolve; });

  const scenarios = {
    'colour-parser': {
      setup() {},
      async check() {
        const table = [
          ['  #0055cc  ', '#0055CC'],
          ['05c', '#0055CC'],
          ['#05C', '#0055CC'],
          ['rgb(0, 85, 204)', '#0055CC'],
          ['RGB(0,85,204', '#0055CC'],
          ['0, 85, 204)', '#0055CC'],
          ['007,008,009', '#070809'],
          ['256, 0, 0', null],
          ['#12345', null],
          ['##0055cc', null],
          ['rgb (0,85,204)', null],
          ['1,2', null],
          ['', null],
          [undefined, null],
          ['\t#AbCdEf\n', '#ABCDEF'],
          ['255,255,255', '#FFFFFF'],
          ['rgb(0,85,204)x', null],
          ['1234,0,0', null],
        ];
        for (const [input, want] of table) t.eq(canonicalCiColor(input), want, `canonicalCiColor(${JSON.stringify(input)})`);
      },
    },

    'no-bridge': {
      setup() {},
      async check() {
        await sleep(200);
        t.eq($('#status').textContent, 'Anwendung wird gestartet ...', 'splash status line');
        t.eq($('#spinner').hidden, false, 'spinner shown');
        t.eq($('#tenants').hidden, true, 'list hidden');
        t.eq($('#add-tenant').hidden, true, 'add button hidden');
        t.eq($('#error').hidden, true, 'error line hidden');
        t.eq(document.title, 'Belvanto startet', 'document title');
        t.eq(document.documentElement.lang, 'de', 'document language');
        t.eq($('.release').textContent, 'Belvanto \u00b7 V1.81', 'release line');
      },
    },

    'direct-start': {
      setup() {
        installBridge({ startup_state: () => view({ selectionRequired: false, message: 'nicht zeigen' }) });
      },
      async check() {
        await sleep(200);
        t.eq($('#status').textContent, 'Anwendung wird gestartet ...', 'status stays the splash');
        t.eq($('#spinner').hidden, false, 'spinner stays');
        t.eq($('#tenants').hidden, true, 'list stays hidden');
        t.eq($('#error').hidden, true, 'message is not shown');
        t.eq(callsOf('running_tenants').length, 0, 'no poll');
      },
    },

    'state-rejected': {
      setup() {
        installBridge({ startup_state: () => Promise.reject('Auswahl-Sperre ist beschaedigt <i>x</i>') });
      },
      async check() {
        await sleep(200);
        t.eq($('#error').hidden, false, 'error line shown');
        t.eq($('#error').textContent, 'Auswahl-Sperre ist beschaedigt <i>x</i>', 'reason as plain text');
        t.eq($('#error').children.length, 0, 'no markup in the error line');
        t.eq($('#status').textContent, 'Anwendung wird gestartet ...', 'status unchanged');
        t.eq($('#spinner').hidden, false, 'spinner unchanged');
      },
    },

    'markup-as-text': {
      setup() {
        installBridge({
          startup_state: () => view({
            tenants: [{ id: 'M1', name: MARKUP_NAME, color: '#005EA8', logo: null }],
            message: '<script>window.__injected=2</script><em>Hinweis</em>',
            canEditMetadata: false,
          }),
          select_tenant: () => Promise.reject('<u>Fehler</u> beim Start'),
        });
      },
      async check() {
        await sleep(200);
        t.eq($('.tenant-name').textContent, `M1: ${MARKUP_NAME}`, 'tenant label shows the name as text');
        t.eq($$('#tenants b, #tenants img, #tenants script').length, 0, 'no elements from the name');
        t.eq($('#error').textContent, '<script>window.__injected=2</script><em>Hinweis</em>', 'message as text');
        t.eq($('#error').children.length, 0, 'no elements from the message');
        $('.tenant').click();
        await sleep(100);
        t.eq($('#status').textContent, `${MARKUP_NAME} wird gestartet ...`, 'status line names the tenant as text');
        t.eq($('#status').children.length, 0, 'no elements in the status line');
        t.eq($('#error').textContent, '<u>Fehler</u> beim Start', 'rejection as text');
        t.eq($('#error').children.length, 0, 'no elements from the rejection');
        t.eq(window.__injected, undefined, 'nothing from the texts ran');
      },
    },

    'selection-without-editing': {
      setup() {
        installBridge({
          startup_state: () => view({ canEditMetadata: false, creationTarget: 'M3', creationResume: true }),
          create_tenant: () => laterReject('Administratorfreigabe wurde nicht erteilt', 50),
        });
      },
      async check() {
        await sleep(200);
        t.eq($('#status').textContent, 'Mandant auswählen', 'status line');
        t.eq($('#spinner').hidden, true, 'spinner hidden');
        t.eq($$('.tenant-row').map((r) => r.dataset.tenantId), ['M1', 'M2'], 'rows in order');
        t.eq($$('.tenant-name').map((n) => n.textContent), ['M1: Erster Mandant', 'M2: Zweiter'], 'labels');
        t.eq($('.tenant-color').style.backgroundColor, 'rgb(0, 94, 168)', 'dot colour');
        t.eq($$('.tenant-edit').length, 0, 'no edit buttons');
        t.eq($$('.tenant').every((b) => !b.disabled), true, 'tenant buttons enabled');
        t.eq($('#add-tenant').getAttribute('aria-disabled'), 'false', 'add button enabled at once');
        t.eq($('#add-tenant').textContent, 'M3-Anlage fortsetzen', 'resume text');
        await sleep(3500);
        t.eq(callsOf('running_tenants').length, 0, 'no poll');
        t.eq(callsOf('create_tenant').length, 0, 'no creation by itself');

        $('#add-tenant').click();
        t.eq($('#status').textContent, 'M3 wird angelegt ...', 'creating status');
        t.eq($('#spinner').hidden, false, 'spinner while creating');
        t.eq($('#add-tenant').disabled, true, 'add button disabled while creating');
        t.eq($('#add-tenant-hint').hidden, true, 'hint hidden');
        await sleep(200);
        t.eq(callsOf('create_tenant').length, 1, 'create_tenant called once');
        t.eq($('#error').textContent, 'Administratorfreigabe wurde nicht erteilt', 'creation error shown');
        t.eq($('#status').textContent, 'Mandant auswählen', 'back to the selection');
        t.eq($('#add-tenant').disabled, false, 'add button enabled again');
        t.eq($('#spinner').hidden, true, 'spinner hidden again');
      },
    },

    'resume-needs-exact-true': {
      setup() {
        installBridge({ startup_state: () => view({ canEditMetadata: false, creationTarget: 'M3', creationResume: 'true' }) });
      },
      async check() {
        await sleep(200);
        t.eq($('#add-tenant').textContent, '+ Mandant', 'resume only for exactly true');
      },
    },

    'empty-list': {
      setup() {
        installBridge({ startup_state: () => view({ tenants: [], canEditMetadata: false, creationTarget: null }) });
      },
      async check() {
        await sleep(200);
        t.eq($('#status').textContent, 'Mandant auswählen', 'status line');
        t.eq($$('.tenant-row').length, 0, 'no rows');
        t.eq($('#add-tenant').hidden, false, 'add button shown');
        $('#add-tenant').click();
        await sleep(50);
        t.eq($('#add-tenant-hint').hidden, true, 'click without a target only hides the hint');
        t.eq(callsOf('create_tenant').length, 0, 'nothing created');
      },
    },

    'choose-tenant': {
      setup() {
        installBridge({
          startup_state: () => view({ canEditMetadata: false }),
          select_tenant: () => laterReject('Mandant ist nicht freigegeben', 100),
        });
      },
      async check() {
        await sleep(200);
        row('M2').querySelector('.tenant').click();
        t.eq($('#status').textContent, 'Zweiter wird gestartet ...', 'starting status');
        t.eq($('#spinner').hidden, false, 'spinner shown');
        t.eq($$('#tenants button').every((b) => b.disabled), true, 'every button disabled');
        t.eq(callsOf('select_tenant').map((c) => c.args), [{ id: 'M2' }], 'select_tenant with the id');
        await sleep(300);
        t.eq($('#error').textContent, 'Mandant ist nicht freigegeben', 'reason shown');
        t.eq($('#error').hidden, false, 'error line visible');
        t.eq($$('#tenants button').every((b) => !b.disabled), true, 'buttons enabled again');
        t.eq($('#spinner').hidden, true, 'spinner hidden');
        t.eq($('#status').textContent, 'Zweiter wird gestartet ...', 'status kept');
      },
    },

    'running-poll': {
      setup() {
        running = [];
        installBridge({
          startup_state: () => view({ creationTarget: 'M3' }),
          // No answer before the check opens the gate, so the page's state before the first
          // answer can be seen; each answer reports the set of the moment it arrives.
          running_tenants: () => pollGate.then(() => sleep(50)).then(() => running.slice()),
        });
      },
      async check() {
        await sleep(10);
        t.eq($$('.tenant, .tenant-edit').every((b) => b.disabled), true, 'buttons disabled until the first poll answers');
        t.eq($('#add-tenant').getAttribute('aria-disabled'), 'true', 'add button aria-disabled until the first poll');
        $('#add-tenant').click();
        t.eq($('#add-tenant-hint').hidden, false, 'click on the marked add button shows the hint');
        t.eq(callsOf('create_tenant').length, 0, 'and creates nothing');
        openPollGate();
        await sleep(200);
        t.eq($$('.tenant, .tenant-edit').every((b) => !b.disabled), true, 'empty answer enables the buttons');
        t.eq($('#add-tenant').getAttribute('aria-disabled'), 'false', 'empty answer: add button enabled');
        t.eq($('#add-tenant-hint').hidden, true, 'empty answer hides the hint');
        t.eq($('#add-tenant').title, '', 'no title');
        t.eq($$('.tenant-edit').map((b) => b.title), ['M1: Name und Farbe ändern', 'M2: Name und Farbe ändern'], 'edit titles');
        t.eq($$('.tenant-edit').map((b) => b.getAttribute('aria-label')), ['M1: Name und Farbe ändern', 'M2: Name und Farbe ändern'], 'edit names');
        t.eq($('.tenant-edit-icon').textContent, '\u270E', 'pencil sign');

        row('M2').querySelector('.tenant-edit').click();
        t.ok(row('M2').nextElementSibling.classList.contains('tenant-form'), 'form opened below M2');
        running = ['M2'];
        await sleep(1600);
        t.ok(row('M2').classList.contains('tenant-running'), 'running row marked');
        t.eq(row('M2').querySelector('.tenant').disabled, true, 'running tenant button disabled');
        t.eq(row('M2').querySelector('.tenant-edit').disabled, true, 'running edit button disabled');
        t.eq(row('M2').querySelector('.tenant').title, 'Mandant ist bereits geöffnet', 'running title');
        t.eq($$('.tenant-form').length, 0, 'form below the running row removed');
        t.eq(row('M1').classList.contains('tenant-running'), false, 'other row not marked');
        t.eq(row('M1').querySelector('.tenant').disabled, false, 'other row enabled');
        t.eq($('#add-tenant').getAttribute('aria-disabled'), 'true', 'add button marked while a tenant runs');
        t.eq($('#add-tenant').title, 'Für einen neuen Mandanten alle laufenden Mandanten schließen.', 'add button title');
        $('#add-tenant').click();
        t.eq($('#add-tenant-hint').hidden, false, 'hint shown');

        running = [];
        await sleep(1600);
        t.eq(row('M2').classList.contains('tenant-running'), false, 'mark cleared');
        t.eq(row('M2').querySelector('.tenant').disabled, false, 'button enabled again');
        t.eq(row('M2').querySelector('.tenant').title, '', 'title cleared');
        t.eq($('#add-tenant').getAttribute('aria-disabled'), 'false', 'add button enabled again');
        t.eq($('#add-tenant-hint').hidden, true, 'hint hidden again');
        t.ok(callsOf('running_tenants').length >= 3, 'polls go on');
      },
    },

    // The poll goes on while a start runs, and must not offer a second start meanwhile.
    'start-holds-list': {
      setup() {
        running = [];
        let answerStart;
        window.__answerStart = (ok) => answerStart(ok);
        installBridge({
          startup_state: () => view({}),
          running_tenants: () => running.slice(),
          select_tenant: () => new Promise((resolve, reject) => {
            answerStart = (ok) => (ok ? resolve(null) : reject('Ein Mandantenstart laeuft bereits'));
          }),
        });
      },
      async check() {
        await sleep(200);
        t.eq($$('.tenant, .tenant-edit').every((b) => !b.disabled), true, 'buttons enabled before the choice');
        row('M2').querySelector('.tenant-edit').click();
        row('M1').querySelector('.tenant').click();
        const listDisabled = () => $$('#tenants button').every((b) => b.disabled);
        t.eq(listDisabled(), true, 'every button disabled at the click');
        const pollsBefore = callsOf('running_tenants').length;
        await sleep(3500);
        t.ok(callsOf('running_tenants').length >= pollsBefore + 2, 'polls go on during the start');
        t.eq(listDisabled(), true, 'list still disabled after two polls with nothing running');
        running = ['M1'];
        await sleep(1600);
        t.ok(row('M1').classList.contains('tenant-running'), 'the starting tenant is marked running');
        t.eq(listDisabled(), true, 'other tenants stay disabled');
        t.eq(callsOf('select_tenant').length, 1, 'one start asked for');

        window.__answerStart(false);
        await sleep(50);
        t.eq($('#error').textContent, 'Ein Mandantenstart laeuft bereits', 'rejection shown');
        t.eq(row('M2').querySelector('.tenant').disabled, false, 'rejection enables the list again');
        await sleep(1600);
        t.eq(row('M1').querySelector('.tenant').disabled, true, 'the next poll disables the running tenant');
        t.eq(row('M2').querySelector('.tenant').disabled, false, 'and leaves the others enabled');

        row('M2').querySelector('.tenant').click();
        window.__answerStart(true);
        await sleep(50);
        running = [];
        await sleep(3200);
        t.eq(listDisabled(), true, 'after a fulfilled start the list stays disabled');
        t.eq(callsOf('select_tenant').length, 2, 'two starts asked for in all');
      },
    },

    // A name of 300 characters is cut or wrapped in every line that shows it; the card never
    // scrolls sideways.
    'long-name': {
      setup() {
        installBridge({
          startup_state: () => view({
            tenants: [
              { id: 'M1', name: LONG_NAME, color: '#005EA8', logo: null },
              { id: 'M2', name: LONG_WORDS, color: '#AA3300', logo: null },
            ],
            message: `Mandantenanzeige-Datei ist zu gross: ${LONG_NAME}`,
          }),
          running_tenants: () => [],
          select_tenant: () => laterReject(`Start von ${LONG_NAME} abgelehnt`, 100),
        });
      },
      async check() {
        await sleep(200);
        const card = $('.card');
        const noSideways = (label) => {
          t.ok(card.scrollWidth <= card.clientWidth, `${label}: card without horizontal overflow`);
          t.ok(document.documentElement.scrollWidth <= window.innerWidth, `${label}: page without horizontal overflow`);
        };
        noSideways('list');
        for (const name of $$('.tenant-name')) {
          t.eq(getComputedStyle(name).textOverflow, 'ellipsis', 'label cut with an ellipsis');
          t.ok(name.scrollWidth > name.clientWidth, 'label is cut');
          t.ok(name.getBoundingClientRect().right <= card.getBoundingClientRect().right, 'label inside the card');
        }
        for (const edit of $$('.tenant-edit')) {
          t.ok(edit.getBoundingClientRect().right <= card.getBoundingClientRect().right, 'edit button inside the card');
        }
        const wraps = (node, label) => {
          t.ok(node.scrollWidth <= node.clientWidth, `${label} wraps inside its box`);
          t.ok(node.getBoundingClientRect().height > 2 * parseFloat(getComputedStyle(node).fontSize), `${label} takes several lines`);
        };
        wraps($('#error'), 'message line');

        row('M1').querySelector('.tenant').click();
        await sleep(20);
        t.eq($('#status').textContent, `${LONG_NAME} wird gestartet ...`, 'status line names the whole tenant');
        wraps($('#status'), 'status line');
        noSideways('starting');
        await sleep(200);
        t.eq($('#error').textContent, `Start von ${LONG_NAME} abgelehnt`, 'rejection shown');
        wraps($('#error'), 'rejection line');
        noSideways('after the rejection');

        row('M2').querySelector('.tenant-edit').click();
        noSideways('edit form open');
      },
    },

    'poll-rejected': {
      setup() {
        installBridge({
          startup_state: () => view({}),
          running_tenants: () => Promise.reject('Mandanten-Instanzstatus ist nicht lesbar'),
        });
      },
      async check() {
        await sleep(200);
        t.eq($('#add-tenant').getAttribute('aria-disabled'), 'true', 'add button marked');
        t.eq($('#add-tenant').title, 'Mandanten-Session-Status konnte nicht geprüft werden.', 'add button title');
        t.eq($$('.tenant, .tenant-edit').every((b) => b.disabled), true, 'every tenant and edit button disabled');
        t.eq($('#error').textContent, 'Mandanten-Instanzstatus ist nicht lesbar', 'reason shown');
      },
    },

    'edit-form': {
      setup() {
        installBridge({
          startup_state: () => view({}),
          running_tenants: () => [],
          update_tenant_metadata: (args) => (args.name === 'Abgelehnt'
            ? Promise.reject('Gespeicherte Mandantenanzeige weicht ab')
            : { id: args.id, name: `${args.name} (gespeichert)`, color: '#112233', logo: null }),
        });
      },
      async check() {
        await sleep(200);
        row('M1').querySelector('.tenant-edit').click();
        row('M2').querySelector('.tenant-edit').click();
        t.eq($$('.tenant-form').length, 1, 'a second form replaces the first');
        const form = $('.tenant-form');
        t.ok(row('M2').nextElementSibling === form, 'form directly after its row');
        const name = form.querySelector('.edit-name');
        const hex = form.querySelector('.edit-hex');
        const rgb = form.querySelector('.edit-rgb');
        const picker = form.querySelector('.tenant-picker');
        const swatch = form.querySelector('.tenant-swatch');
        const save = form.querySelector('button[type="submit"]');
        t.eq(name.value, 'Zweiter', 'name field holds the name');
        t.eq(document.activeElement, name, 'name field focused');
        t.eq(name.maxLength, 80, 'name at most 80');
        t.eq(name.required && hex.required && !rgb.required, true, 'required fields');
        t.eq(hex.value, '#AA3300', 'hex field');
        t.eq(rgb.value, '170, 51, 0', 'rgb field');
        t.eq(picker.value, '#aa3300', 'picker value');
        t.eq(swatch.style.backgroundColor, 'rgb(170, 51, 0)', 'swatch colour');
        t.eq(picker.getAttribute('aria-label'), 'Mandantenfarbe auswählen', 'picker name');
        t.eq(save.textContent, 'Speichern', 'save text');
        t.eq(form.querySelector('.edit-cancel').textContent, 'Abbrechen', 'cancel text');
        t.eq(Array.from(form.querySelectorAll('label')).map((l) => l.firstChild.textContent), ['Mandantenname', 'HEX', 'RGB', 'Farbe'], 'labels');

        rgb.value = 'rgb(0,85,204)';
        rgb.dispatchEvent(new Event('change'));
        t.eq(hex.value, '#0055CC', 'rgb commit fills hex');
        t.eq(rgb.value, '0, 85, 204', 'rgb commit normalises rgb');
        hex.value = 'nope';
        hex.dispatchEvent(new Event('change'));
        t.eq(hex.validationMessage, 'Ungültige HEX-Farbe', 'hex field message');
        rgb.value = '300,0,0';
        rgb.dispatchEvent(new Event('change'));
        t.eq(rgb.validationMessage, 'Ungültige RGB-Farbe', 'rgb field message');
        save.click();
        await sleep(50);
        t.eq(callsOf('update_tenant_metadata').length, 0, 'a field message blocks saving');
        picker.value = '#00ff00';
        picker.dispatchEvent(new Event('input'));
        t.eq(hex.value, '#00FF00', 'picker fills hex');
        t.eq(hex.validationMessage + rgb.validationMessage, '', 'a valid colour clears both messages');

        name.value = '';
        save.click();
        await sleep(50);
        t.eq(name.validity.valueMissing, true, 'empty name stopped by the required check');
        t.eq(callsOf('update_tenant_metadata').length, 0, 'nothing sent for an empty name');
        name.value = '   ';
        save.click();
        await sleep(50);
        t.eq(name.validationMessage, 'Bitte 1 bis 80 Zeichen eingeben', 'spaces-only name refused');
        t.eq(callsOf('update_tenant_metadata').length, 0, 'nothing sent for spaces');

        name.value = '  Abgelehnt ';
        save.click();
        await sleep(50);
        t.eq(name.validationMessage, '', 'corrected name clears the message');
        t.eq(callsOf('update_tenant_metadata').map((c) => c.args), [{ id: 'M2', name: 'Abgelehnt', color: '#00FF00' }], 'trimmed name and canonical colour sent');
        t.eq($('#error').textContent, 'Gespeicherte Mandantenanzeige weicht ab', 'rejection shown');
        t.ok(form.isConnected, 'form stays after a rejection');
        t.eq(save.disabled, false, 'save enabled again');

        name.value = 'Neu';
        hex.value = '  #abc ';
        save.click();
        await sleep(50);
        t.eq(callsOf('update_tenant_metadata')[1].args, { id: 'M2', name: 'Neu', color: '#AABBCC' }, 'hex field text goes through the parser');
        t.eq(row('M2').querySelector('.tenant-name').textContent, 'M2: Neu (gespeichert)', 'label from the answer');
        t.eq(row('M2').querySelector('.tenant-color').style.backgroundColor, 'rgb(17, 34, 51)', 'dot from the answer');
        t.eq(form.isConnected, false, 'form removed');
        t.eq($('#error').hidden, true, 'error line hidden');

        row('M1').querySelector('.tenant-edit').click();
        $('.tenant-form .edit-cancel').click();
        t.eq($$('.tenant-form').length, 0, 'cancel removes the form');
        t.eq(callsOf('update_tenant_metadata').length, 2, 'cancel sends nothing');
      },
    },
  };

  const scenario = scenarios[scenarioName];
  if (scenario) scenario.setup();

  window.addEventListener('load', async () => {
    try {
      if (!scenario) throw new Error(`unknown scenario ${scenarioName}`);
      await scenario.check();
    } catch (error) {
      results.push(`FAIL exception: ${error && error.stack ? error.stack : error}`);
    }
    const out = document.createElement('pre');
    out.id = 'test-result';
    out.textContent = `${results.join('\n')}\nALL-DONE\n`;
    document.body.append(out);
  });
})();
