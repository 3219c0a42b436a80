// The API of pel-shim: pelx link from a script.

export interface LinkOptions {
    /** Remove NAME.exe and NAME.pelx when no package gives NAME any more (--prune). */
    prune?: boolean;
    /** Link every nested node_modules below a package into its own .bin too (--recursive). */
    recursive?: boolean;
    /** Write nothing; the document says what would be done (--dry-run). */
    dryRun?: boolean;
    /** A copy of the shim per command, not hard links to one (--copy). */
    copy?: boolean;
    /** exit_status 1 when a command is refused, skipped or in conflict (--strict). */
    strict?: boolean;
    /** Keep every NAME.ps1, which PowerShell runs before NAME.exe (--keep-ps1). */
    keepPs1?: boolean;
}

/**
 * What became of a command. "absent" is the C library's removal of a name
 * that is not there, which no link gives: its count is always 0 here.
 */
export type LinkOutcome =
    | "linked"
    | "changed"
    | "unchanged"
    | "refused"
    | "skipped"
    | "conflict"
    | "pruned"
    | "failed"
    | "absent";

/** One command of a package, a package skipped whole, or a pruned shim. */
export interface LinkedCommand {
    /** The node_modules directory, relative to the one linked ("." for itself). */
    node_modules: string;
    /** The package's directory, relative to the one linked; null for a pruned shim. */
    package: string | null;
    /** The command's name; null for a package skipped whole. */
    command: string | null;
    outcome: LinkOutcome;
    /** Why it was refused, skipped, in conflict or failed; null otherwise. */
    reason: string | null;
    /** The target the bin metadata names. */
    target: string | null;
    /** The interpreter text, with its closing space; null when the target runs directly. */
    interpreter: string | null;
    warnings: string[];
    /** The files of the .bin removed for the command (with dry_run, to be removed): its NAME.ps1. */
    removed: string[];
}

/** The document that `pelx link --json` prints. */
export interface LinkResult {
    node_modules: string;
    dry_run: boolean;
    commands: LinkedCommand[];
    counts: Record<LinkOutcome, number>;
    seconds: number;
    /** 0 done, also with commands not linked; 1 with strict, a command refused, skipped or in conflict. */
    exit_status: 0 | 1;
    /**
     * Only where this package has no pelx (macOS, for one): why nothing was
     * linked, as the launcher's `pelx link` says it there. No commands, every
     * count 0, exit_status 0; pelx's own document has no such field.
     */
    nothing_to_link?: string;
}

/** The error a failed link rejects with: its message is pelx's own. */
export interface LinkError extends Error {
    /** pelx's exit status (2: bad usage, an unreadable directory or a failed write); null after a signal. */
    exitStatus: number | null;
    signal: string | null;
    stderr: string;
    /** The document, where pelx printed one before it failed. */
    document: LinkResult | null;
}

/**
 * Puts a shim and its bin metadata in nodeModulesDir/.bin for every command
 * of the packages in nodeModulesDir. Resolves to the document of
 * `pelx link --json`, also when commands were refused (exit_status 0, or 1
 * with strict), and, where this package has no pelx, to one with no commands
 * and nothing_to_link; rejects with a LinkError when pelx fails, and with a
 * TypeError for a bad argument.
 */
export function link(nodeModulesDir: string, options?: LinkOptions): Promise<LinkResult>;
