// The page's record types against the background program's own record
// descriptions (read from `quarrin_page_bridge --list-records`): a field the
// page lacks, one it has extra, or one of another type fails here, not in a
// user's hands.
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import ts from 'typescript';
import { describe, expect, it } from 'vitest';

type Expr =
  | 'string'
  | 'integer'
  | 'number'
  | 'boolean'
  | { array: Expr }
  | { nullable: Expr }
  | { enum: string[]; catch_all: boolean }
  | { ref: string };
interface Field {
  key: string;
  type: Expr;
  presence: 'required' | 'optional' | 'defaulted';
}
type Variant =
  { name: string; form: 'unit' } | { name: string; form: 'record'; fields: Field[] } | { name: string; form: 'newtype'; type: Expr };
type Definition =
  { kind: 'record'; fields: Field[] } | { kind: 'union'; tagging: 'internal' | 'adjacent'; catch_all: boolean; variants: Variant[] };
type Shapes = Record<string, Definition>;

// Page types named after no record: what the page builds around them.
const pageOnly = new Set([
  'TriggerKind',
  'SystemTrigger',
  'ConflictPolicy',
  'ClipboardContent',
  'DaemonResponse',
  'DaemonRequestType',
  'DaemonRequest'
]);
// Page types under another name than the record's.
const renamed: Record<string, string> = { DaemonEvent: 'Event' };

const recordsFile = path.resolve(__dirname, 'records.ts');

function pageBridge(): string | null {
  const built = path.resolve(__dirname, '../../../../build/ui/quarrin_page_bridge');
  const bin = process.env.QUARRIN_PAGE_BRIDGE || built;
  return fs.existsSync(bin) ? bin : null;
}

/** The exported types of one records.ts text, with the checker that reads them. */
// The standard library's files, read once for every text compared.
const libFiles = new Map<string, ts.SourceFile | undefined>();

function load(text: string) {
  const options: ts.CompilerOptions = { strict: true, noEmit: true, target: ts.ScriptTarget.ES2022, lib: ['lib.es2022.d.ts'] };
  const host = ts.createCompilerHost(options);
  const getSourceFile = host.getSourceFile.bind(host);
  host.getSourceFile = (name, version, ...rest) => {
    if (path.resolve(name) === recordsFile) return ts.createSourceFile(name, text, version);
    if (!libFiles.has(name)) libFiles.set(name, getSourceFile(name, version, ...rest));
    return libFiles.get(name);
  };
  const program = ts.createProgram([recordsFile], options, host);
  const source = program.getSourceFile(recordsFile)!;
  const problems = [...program.getSyntacticDiagnostics(source), ...program.getSemanticDiagnostics(source)].map((d) =>
    ts.flattenDiagnosticMessageText(d.messageText, '\n')
  );
  const checker = program.getTypeChecker();
  const exports = new Map<string, ts.Type>();
  for (const symbol of checker.getExportsOfModule(checker.getSymbolAtLocation(source)!)) {
    exports.set(symbol.name, checker.getDeclaredTypeOfSymbol(symbol));
  }
  return { problems, checker, exports };
}

/** Compares page types with the descriptions; each difference is one line, with where it is. */
class Comparison {
  readonly differences: string[] = [];
  private readonly seen = new Set<string>();

  constructor(
    private readonly shapes: Shapes,
    private readonly checker: ts.TypeChecker
  ) {}

  private fail(where: string, what: string) {
    this.differences.push(`${where}: ${what}`);
  }

  text(parts: ts.Type[]): string {
    const names = parts.map((p) => this.checker.typeToString(p));
    const both = names.includes('true') && names.includes('false');
    return (
      names
        .filter((n) => !both || (n !== 'true' && n !== 'false'))
        .concat(both ? ['boolean'] : [])
        .join(' | ') || 'nothing'
    );
  }

  /** A type's union members, `undefined` left out, `true | false` kept apart. */
  parts(t: ts.Type): ts.Type[] {
    return (t.isUnion() ? t.types : [t]).filter((p) => !(p.flags & ts.TypeFlags.Undefined));
  }

  private isBoolean(parts: ts.Type[]): boolean {
    const names = parts.map((p) =>
      p.flags & ts.TypeFlags.BooleanLiteral ? this.checker.typeToString(p) : p.flags & ts.TypeFlags.Boolean ? 'boolean' : '?'
    );
    return names.length > 0 && (names.join() === 'boolean' || [...names].sort().join() === 'false,true');
  }

  expr(e: Expr, parts: ts.Type[], where: string): void {
    const one = parts.length === 1 ? parts[0] : undefined;
    if (e === 'string') {
      if (!one || !(one.flags & ts.TypeFlags.String)) this.fail(where, `is ${this.text(parts)}, the background program has a string`);
    } else if (e === 'integer' || e === 'number') {
      if (!one || !(one.flags & ts.TypeFlags.Number)) this.fail(where, `is ${this.text(parts)}, the background program has a number`);
    } else if (e === 'boolean') {
      if (!this.isBoolean(parts)) this.fail(where, `is ${this.text(parts)}, the background program has a boolean`);
    } else if ('nullable' in e) {
      const rest = parts.filter((p) => !(p.flags & ts.TypeFlags.Null));
      if (rest.length === parts.length) this.fail(where, `is ${this.text(parts)}, the background program may send null`);
      else this.expr(e.nullable, rest, where);
    } else if ('array' in e) {
      if (!one || !this.checker.isArrayType(one)) this.fail(where, `is ${this.text(parts)}, the background program has a list`);
      else this.expr(e.array, this.parts(this.checker.getTypeArguments(one as ts.TypeReference)[0]), `${where}[]`);
    } else if ('enum' in e) {
      const names = parts.map((p) => (p.isStringLiteral() ? p.value : `(${this.checker.typeToString(p)})`));
      if (names.sort().join('|') !== [...e.enum].sort().join('|'))
        this.fail(
          where,
          `is ${names.map((n) => `'${n}'`).join(' | ')}, the background program has ${e.enum.map((n) => `'${n}'`).join(' | ')}`
        );
    } else {
      this.named(e.ref, parts, where);
    }
  }

  named(name: string, parts: ts.Type[], where: string): void {
    const def = this.shapes[name];
    if (!def) return this.fail(where, `the background program describes no ${name}`);
    // A type that holds itself (a condition's `Not`) is compared once.
    const key = `${name}:${parts.map((p) => (p as { id?: number }).id).join(',')}`;
    if (this.seen.has(key)) return;
    this.seen.add(key);
    if (def.kind === 'record') {
      if (parts.length !== 1 || !(parts[0].flags & ts.TypeFlags.Object))
        return this.fail(where, `is ${this.text(parts)}, the background program has the record ${name}`);
      return this.fields(def.fields, parts[0], where, []);
    }
    const byTag = new Map<string, ts.Type>();
    for (const p of parts) {
      const tag = p.getProperty('type');
      const tagType = tag && this.checker.getTypeOfSymbol(tag);
      if (!tagType?.isStringLiteral()) {
        this.fail(where, `${this.checker.typeToString(p)} has no "type" of its own`);
        continue;
      }
      byTag.set(tagType.value, p);
    }
    for (const v of def.variants) {
      const p = byTag.get(v.name);
      const at = `${where}<${v.name}>`;
      if (!p) {
        this.fail(at, `missing: the background program has this variant of ${name}`);
        continue;
      }
      byTag.delete(v.name);
      // The catch-all keeps nothing, but the page may look at what came.
      const open = def.catch_all && v.name === 'Unknown' ? ['type'] : null;
      if (def.tagging === 'internal') {
        this.fields(v.form === 'record' ? v.fields : [], p, at, ['type'], open !== null);
        continue;
      }
      const data = p.getProperty('data');
      const dataParts = data ? this.parts(this.checker.getTypeOfSymbol(data)) : [];
      this.fields([], p, at, ['type', 'data']);
      if (v.form === 'unit') {
        if (dataParts.length) this.fail(`${at}.data`, `is ${this.text(dataParts)}, the background program sends no data`);
      } else if (!data || data.flags & ts.SymbolFlags.Optional) {
        this.fail(`${at}.data`, 'may be missing, the background program always sends it');
      } else if (v.form === 'newtype') {
        this.expr(v.type, dataParts, `${at}.data`);
      } else if (dataParts.length !== 1) {
        this.fail(`${at}.data`, `is ${this.text(dataParts)}, the background program has a record`);
      } else {
        this.fields(v.fields, dataParts[0], `${at}.data`, []);
      }
    }
    for (const tag of byTag.keys()) this.fail(`${where}<${tag}>`, `the background program has no such variant of ${name}`);
  }

  /** The properties of `obj` against `fields`; `skip` are compared elsewhere. */
  fields(fields: Field[], obj: ts.Type, where: string, skip: string[], open = false): void {
    const props = new Map(
      this.checker
        .getPropertiesOfType(obj)
        .filter((p) => !skip.includes(p.name))
        .map((p) => [p.name, p])
    );
    for (const f of fields) {
      const prop = props.get(f.key);
      if (!prop) {
        this.fail(`${where}.${f.key}`, 'missing: the background program has this field');
        continue;
      }
      props.delete(f.key);
      if (prop.flags & ts.SymbolFlags.Optional && f.presence === 'required')
        this.fail(`${where}.${f.key}`, 'may be left out, the background program requires it');
      this.expr(f.type, this.parts(this.checker.getTypeOfSymbol(prop)), `${where}.${f.key}`);
    }
    for (const name of props.keys()) this.fail(`${where}.${name}`, 'the background program has no such field');
    if (!open && this.checker.getIndexInfosOfType(obj).length) this.fail(where, 'takes any field, the background program names each');
  }
}

/** Every difference between one records.ts text and the descriptions. */
function differences(shapes: Shapes, text: string): string[] {
  const { problems, checker, exports } = load(text);
  if (problems.length) return problems.map((p) => `records.ts does not compile: ${p}`);
  const c = new Comparison(shapes, checker);
  for (const [name, type] of exports) {
    if (name === 'DaemonRequests') continue;
    const cppName = renamed[name] ?? name;
    if (shapes[cppName]) c.named(cppName, c.parts(type), name);
    else if (!pageOnly.has(name)) c.differences.push(`${name}: the background program describes no such record`);
  }
  const requests = exports.get('DaemonRequests');
  if (!requests) return [...c.differences, 'DaemonRequests: missing'];
  const request = shapes.Request;
  const response = shapes.Response;
  if (request?.kind !== 'union' || response?.kind !== 'union')
    return [...c.differences, 'the background program describes no Request or Response'];
  for (const entry of checker.getPropertiesOfType(requests)) {
    const where = `DaemonRequests.${entry.name}`;
    const pair = checker.getTypeOfSymbol(entry);
    const fields = pair.getProperty('fields');
    const data = pair.getProperty('data');
    const variant = request.variants.find((v) => v.name === entry.name);
    if (!variant || !fields || !data) {
      c.differences.push(`${where}: ${variant ? 'needs "fields" and "data"' : 'the background program has no such request'}`);
      continue;
    }
    c.fields(variant.form === 'record' ? variant.fields : [], checker.getTypeOfSymbol(fields), `${where}.fields`, []);
    // The answer is one of the responses (an error is always possible): the
    // one whose payload the page's "data" matches.
    const dataParts = c.parts(checker.getTypeOfSymbol(data));
    const fits = response.variants.some((v) => {
      const trial = new Comparison(shapes, checker);
      if (v.form === 'unit') return dataParts.length === 0;
      if (v.form === 'newtype') trial.expr(v.type, dataParts, where);
      else if (dataParts.length === 1) trial.fields(v.fields, dataParts[0], where, []);
      else return false;
      return trial.differences.length === 0;
    });
    if (!fits) c.differences.push(`${where}.data: ${c.text(dataParts)} is the payload of no response`);
  }
  return c.differences;
}

// Each comparison compiles records.ts: about a second, several on a busy machine.
const compileTime = 60_000;

const bin = pageBridge();
if (!bin && process.env.CI) throw new Error('quarrin_page_bridge is not built');

describe.skipIf(!bin)('the page records', () => {
  const shapes: Shapes = bin ? JSON.parse(execFileSync(bin, ['--list-records'], { encoding: 'utf8' })) : {};
  const text = fs.readFileSync(recordsFile, 'utf8');

  it('reads the real descriptions', () => {
    expect(shapes.Rule).toMatchObject({ kind: 'record' });
    expect(shapes.Request).toMatchObject({ kind: 'union', tagging: 'internal' });
  });

  it(
    'match the background program’s descriptions',
    () => {
      expect(differences(shapes, text)).toEqual([]);
    },
    compileTime
  );

  // Each edit must be caught, so the comparison above cannot pass by
  // looking at nothing.
  it.each([
    [
      'a renamed field',
      'shadow: boolean;',
      'shadows: boolean;',
      ['Rule.shadow: missing', 'Rule.shadows: the background program has no such field']
    ],
    ['a missing field', '  rules_enabled: number;\n', '', ['DaemonStatus.rules_enabled: missing']],
    [
      'an extra field',
      'export interface TrashItem {\n',
      'export interface TrashItem {\n  mode: number;\n',
      ['TrashItem.mode: the background program has no such field']
    ],
    [
      'another type',
      'max_bytes: number;\n}',
      'max_bytes: string;\n}',
      ['TrashConfig.max_bytes: is string, the background program has a number']
    ],
    [
      'a required field made optional',
      '  rule_name: string;\n  file: string;\n  at_unix',
      '  rule_name?: string;\n  file: string;\n  at_unix',
      ['HistoryEntry.rule_name: may be left out']
    ],
    ['null where none is sent', 'matched: boolean;', 'matched: boolean | null;', ['MatchCheck.matched: is null | boolean']],
    [
      'no null where one is sent',
      'error: string | null;\n  undone',
      'error: string;\n  undone',
      ['HistoryEntry.error: is string, the background program may send null']
    ],
    ['a missing variant', "  | { type: 'Gps'; present: boolean }\n", '', ['ConditionNode<Gps>: missing']],
    [
      'a missing name',
      "'overwrite' | 'rename' | 'skip'",
      "'overwrite' | 'rename'",
      ["ActionSpec<Place>.conflict: is 'overwrite' | 'rename', the background program has"]
    ],
    [
      'a nested record field',
      'by_tag: { tag: string; count: number }[];',
      'by_tag: { tag: string; n: number }[];',
      ['Stats.by_tag[].count: missing']
    ],
    ['an event field', 'done: number }', 'done: string }', ['DaemonEvent<RunProgress>.data.done: is string']],
    [
      'a request field',
      'SetPaused: { fields: { paused: boolean }',
      'SetPaused: { fields: { pause: boolean }',
      ['DaemonRequests.SetPaused.fields.paused: missing']
    ],
    [
      'a request the program lacks',
      'EmptyTrash: {',
      'EmptyBin: {',
      ['DaemonRequests.EmptyBin: the background program has no such request']
    ],
    [
      'an answer no response carries',
      'UndoSince: { fields: { since_unix: number }; data: { count: number } }',
      'UndoSince: { fields: { since_unix: number }; data: { undone: number } }',
      ['DaemonRequests.UndoSince.data:']
    ]
  ])(
    'catch %s',
    (_what, from, to, expected) => {
      expect(text.includes(from), `records.ts no longer holds ${JSON.stringify(from)}`).toBe(true);
      const found = differences(shapes, text.replace(from, to));
      for (const start of expected)
        expect(
          found.some((d) => d.startsWith(start)),
          `${start} in ${JSON.stringify(found)}`
        ).toBe(true);
    },
    compileTime
  );
});
